// The packed form of the printer-definition database: a u32 of flags, then the payload. Flag 0x1:
// the payload is a u32 uncompressed length followed by a zlib stream; 0x2 or 0x4: the payload is
// enciphered (deciphered first; 0x4 selects the byte-wise deciphering, with the same result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint32_t kDbFlagCompressed = 0x1;
constexpr std::uint32_t kDbFlagEnciphered = 0x2;
constexpr std::uint32_t kDbFlagEncipheredByteWise = 0x4;
// Database files, payloads and their uncompressed texts larger than this are refused.
constexpr std::size_t kMaxDatabaseBytes = 16u * 1024u * 1024u;
// The highest database version this client reads.
constexpr std::uint32_t kMaxDatabaseVersion = 0x1FFFF;

// A little-endian u32 at `p`.
inline std::uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::string Le32Bytes(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

// out := the database text's bytes, trailing NULs dropped. False (logged) when the payload cannot
// be deciphered or decompressed, or claims more than kMaxDatabaseBytes.
bool DecodeDbResource(std::uint32_t flags, const unsigned char* payload, std::size_t size,
                      std::vector<unsigned char>& out);

// The payload for `text` with `flags` (the inverse of DecodeDbResource); enciphered payloads are
// padded with NULs to whole blocks.
std::vector<unsigned char> EncodeDbResource(std::uint32_t flags, const std::string& text);
