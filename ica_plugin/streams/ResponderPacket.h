// The session-information packets on the session channel: a header (short form: u16 total
// length, kind and version, id, u16 command; long form: 0xFFFF, u32 total length, then the same)
// and tagged parameters (tag = id << 3 | type; types 0 one byte, 2 u32, 5 bytes with a length
// prefix of 1, 3 or 7 bytes). Little-endian throughout.
#pragma once

#include <cstdint>
#include <string>

namespace Quorvane::VirtualChannel::Responder {

constexpr std::uint8_t kKindRequest = 0;
constexpr std::uint8_t kKindReply = 1;
constexpr std::uint8_t kKindError = 4;
constexpr std::uint8_t kVersion = 1;
constexpr std::uint16_t kCommandSessionInformation = 1;
constexpr std::uint16_t kCommandError = 0xFFFF;
constexpr std::uint32_t kShortFormLimit = 0xFFFE;
// Requests longer than this are not taken.
constexpr std::uint32_t kMaxRequest = 1u << 20;

struct Header {
  std::uint32_t totalLength = 0;
  std::uint32_t headerLength = 0;  // 6 or 10
  std::uint8_t kind = 0;
  std::uint8_t version = 0;
  std::uint8_t id = 0;
  std::uint16_t command = 0;
};

enum class Parse { Incomplete, Complete, Malformed };
// Reads the header at the front of `bytes`: Incomplete while the whole packet has not come.
Parse ParseHeader(const std::string& bytes, Header& header);

void AppendByte(std::string& params, std::uint8_t id, std::uint8_t value);
void AppendU32(std::string& params, std::uint8_t id, std::uint32_t value);
void AppendBytes(std::string& params, std::uint8_t id, const std::string& value);
// A whole packet: the short form unless parameters + 6 exceed 65534.
std::string Build(std::uint8_t kind, std::uint8_t id, std::uint16_t command, const std::string& params);

}  // namespace Quorvane::VirtualChannel::Responder
