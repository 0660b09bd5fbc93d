/*
 * Implements the XTEA block cipher on 8-byte blocks, with a 128-bit key that BuildDatabaseKey
 * rebuilds from two constant rows on each buffer call. DecryptBlocks and EncryptBlocks walk a
 * buffer block by block, refuse any size that is not a multiple of 8, and zero the rebuilt key
 * when done. Block words are read and written low byte first, except in DecipherBlockB, which
 * copies them in host byte order.
 */
#include "printers/tickets/Xtea.h"

#include <cstring>

#include "foundation/log/DebugLog.h"
#include "printers/tickets/DbResource.h"

namespace {

// The key is the XOR of these two rows; neither is the key.
constexpr std::uint32_t kKeyMask[4] = {0x5A17C3E9, 0x0D4B6F21, 0xB3E8257C, 0x6E91D04A};
constexpr std::uint32_t kKeyMasked[4] = {0x2B62A58C, 0x7B2E1D52, 0xDA874A18, 0x3FE4B52F};

// Writes value low byte first into four bytes.
void StoreLe(std::uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Writing through a volatile pointer keeps the compiler from dropping these stores to a key that
// is never read again.
void WipeKey(std::uint32_t key[4]) {
  volatile std::uint32_t* k = key;
  for (int i = 0; i < 4; ++i) {
    k[i] = 0;
  }
}

}  // namespace

void XteaEncipher(std::uint32_t v[2], const std::uint32_t key[4]) {
  std::uint32_t v0 = v[0], v1 = v[1], sum = 0;
  // Each cycle is two rounds: the first picks the key word by the low two bits of sum, and the
  // second picks it by bits 11 and 12 after sum has advanced by kXteaDelta.
  for (int i = 0; i < kXteaCycles; ++i) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += kXteaDelta;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void XteaDecipher(std::uint32_t v[2], const std::uint32_t key[4]) {
  std::uint32_t v0 = v[0], v1 = v[1];
  // Starts from the sum the encipher loop ends with and runs the rounds in reverse order, undoing
  // each addition with a subtraction, so it inverts XteaEncipher for the same key.
  std::uint32_t sum = kXteaDelta * static_cast<std::uint32_t>(kXteaCycles);
  for (int i = 0; i < kXteaCycles; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kXteaDelta;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  v[0] = v0;
  v[1] = v1;
}

// Words are read and written through explicit byte order, so the result does not depend on the
// host's byte order.
void DecipherBlockA(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]) {
  std::uint32_t v[2] = {ReadLe32(in), ReadLe32(in + 4)};
  XteaDecipher(v, key);
  StoreLe(v[0], out);
  StoreLe(v[1], out + 4);
}

void DecipherBlockB(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]) {
  std::uint32_t v[2];
  // memcpy takes the words in host byte order, so this matches DecipherBlockA only on a
  // little-endian host.
  std::memcpy(v, in, sizeof v);
  XteaDecipher(v, key);
  std::memcpy(out, v, sizeof v);
}

void EncipherBlock(const unsigned char* in, unsigned char* out, const std::uint32_t key[4]) {
  std::uint32_t v[2] = {ReadLe32(in), ReadLe32(in + 4)};
  XteaEncipher(v, key);
  StoreLe(v[0], out);
  StoreLe(v[1], out + 4);
}

void BuildDatabaseKey(std::uint32_t key[4]) {
  for (int i = 0; i < 4; ++i) {
    key[i] = kKeyMask[i] ^ kKeyMasked[i];
  }
}

// byteWise selects DecipherBlockA, otherwise DecipherBlockB. A size of 0 passes the check and
// writes nothing, and out may equal in because each block is read fully before it is written.
bool DecryptBlocks(std::size_t size, const unsigned char* in, unsigned char* out, bool byteWise) {
  if (size % 8 != 0) {
    LogMessage(LOG_ERROR, nullptr, "data block to be decrypted needs to be aligned to 8 byte blocks!");
    return false;
  }
  std::uint32_t key[4];
  BuildDatabaseKey(key);
  for (std::size_t i = 0; i < size; i += 8) {
    if (byteWise) {
      DecipherBlockA(in + i, out + i, key);
    } else {
      DecipherBlockB(in + i, out + i, key);
    }
  }
  // The key is zeroed on every path that built it; the size check returns before any key is built.
  WipeKey(key);
  return true;
}

bool EncryptBlocks(std::size_t size, const unsigned char* in, unsigned char* out) {
  if (size % 8 != 0) {
    LogMessage(LOG_ERROR, nullptr, "data block to be encrypted needs to be aligned to 8 byte blocks!");
    return false;
  }
  std::uint32_t key[4];
  BuildDatabaseKey(key);
  for (std::size_t i = 0; i < size; i += 8) {
    EncipherBlock(in + i, out + i, key);
  }
  WipeKey(key);
  return true;
}
