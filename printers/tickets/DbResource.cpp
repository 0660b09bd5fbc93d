/*
 * Converts the printer-definition database between its stored payload and its text. Encoding
 * compresses first and enciphers second, so decoding deciphers first and then inflates the
 * length-prefixed zlib stream. Every size is bounded by kMaxDatabaseBytes before anything is
 * allocated. Both directions act only on the flag bits they are given: with none set, encoding
 * returns the text's bytes and decoding returns the payload with trailing NULs dropped.
 */
#include "printers/tickets/DbResource.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "foundation/log/DebugLog.h"
#include "printers/tickets/Xtea.h"

namespace {

// Logs the text as an error and yields false, so each failure below is a single return statement.
bool Fail(const char* text) {
  LogMessage(LOG_ERROR, nullptr, "%s", text);
  return false;
}

}  // namespace

bool DecodeDbResource(std::uint32_t flags, const unsigned char* payload, std::size_t size,
                      std::vector<unsigned char>& out) {
  out.clear();
  // The payload is bounded before it is copied; the deciphered copy has the same size, so this
  // bound covers it too.
  if (size > kMaxDatabaseBytes) {
    LogMessage(LOG_ERROR, nullptr, "database payload of %u bytes is larger than %u bytes", static_cast<unsigned>(size),
               static_cast<unsigned>(kMaxDatabaseBytes));
    return false;
  }
  try {
    std::vector<unsigned char> data(payload, payload + size);
    if (flags & (kDbFlagEnciphered | kDbFlagEncipheredByteWise)) {
      std::vector<unsigned char> plain(size);
      if (!DecryptBlocks(size, data.data(), plain.data(), (flags & kDbFlagEncipheredByteWise) != 0)) {
        return Fail("Decryption failed");
      }
      data.swap(plain);
    }
    if (flags & kDbFlagCompressed) {
      if (data.size() < 4) {
        LogMessage(LOG_ERROR, nullptr, "compressed database payload of %u bytes has no length",
                   static_cast<unsigned>(data.size()));
        return false;
      }
      // The first four bytes state the uncompressed length, which is checked before the output
      // buffer is allocated, so a corrupted length cannot request more than kMaxDatabaseBytes.
      const std::uint32_t length = ReadLe32(data.data());
      if (length > kMaxDatabaseBytes) {
        LogMessage(LOG_ERROR, nullptr, "Could not allocate memory for decompression of XML (%i bytes requested)",
                   static_cast<int>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length));
        return false;
      }
      std::vector<unsigned char> plain(length);
      uLongf produced = length;
      const int result = uncompress(plain.data(), &produced, data.data() + 4, static_cast<uLong>(data.size() - 4));
      switch (result) {
        case Z_OK:
          break;
        case Z_BUF_ERROR:
          return Fail("Buffer error in uncompress");
        case Z_MEM_ERROR:
          return Fail("Memory error in uncompress");
        case Z_DATA_ERROR:
          return Fail("Input data error in uncompress");
        default:
          return Fail("unexpected result code after uncompression");
      }
      // A stream that inflates to fewer bytes than the stated length is refused as well.
      if (produced != length) {
        LogMessage(LOG_ERROR, nullptr, "uncompressed %u bytes where the database states %u",
                   static_cast<unsigned>(produced), static_cast<unsigned>(length));
        return false;
      }
      LogMessage(LOG_INFO, nullptr, "XML successfuly uncompressed");
      data.swap(plain);
    }
    // Drops the NUL padding that enciphering adds to reach whole 8-byte blocks; e.g. a 13-byte
    // text without trailing NULs, enciphered as 16 bytes, comes back as 13.
    while (!data.empty() && data.back() == 0) {
      data.pop_back();
    }
    out.swap(data);
    return true;
  } catch (const std::bad_alloc&) {
    return Fail("Out of memory for decryption of print ticket dll");
  }
}

std::vector<unsigned char> EncodeDbResource(std::uint32_t flags, const std::string& text) {
  std::vector<unsigned char> data(text.begin(), text.end());
  if (flags & kDbFlagCompressed) {
    // compressBound gives the largest possible zlib output, and compress2 lowers capacity to the
    // bytes actually written, which the resize below keeps.
    uLongf capacity = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> packed(4 + capacity);
    const std::string length = Le32Bytes(static_cast<std::uint32_t>(data.size()));
    std::copy(length.begin(), length.end(), packed.begin());
    if (compress2(packed.data() + 4, &capacity, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) !=
        Z_OK) {
      return {};
    }
    packed.resize(4 + capacity);
    data.swap(packed);
  }
  if (flags & (kDbFlagEnciphered | kDbFlagEncipheredByteWise)) {
    data.resize((data.size() + 7) / 8 * 8, 0);
    std::vector<unsigned char> enciphered(data.size());
    EncryptBlocks(data.size(), data.data(), enciphered.data());
    data.swap(enciphered);
  }
  return data;
}
