/*
 * Encodes and decodes the responder's little-endian packets. ParseHeader reads the header at the
 * front of a byte stream and reports whether the whole packet has arrived. The Append functions
 * add tagged parameters through the parameter-set classes, and Build puts a header in front of the
 * finished parameters.
 */
#include "ica_plugin/streams/ResponderPacket.h"

#include "foundation/config/ParamSet.h"

namespace Quorvane::VirtualChannel::Responder {

using namespace Quorvane::QVAutolink::Protocol;

namespace {

std::uint32_t Le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  // Reads from the highest byte down, so the bytes 0x34 0x12 give 0x1234.
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

void PutLe(std::string& out, std::uint32_t v, int size) {
  // Writes the least significant byte first: 0x1234 with size 2 emits 0x34, then 0x12.
  for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

Parse ParseHeader(const std::string& bytes, Header& header) {
  if (bytes.size() < 2) return Parse::Incomplete;
  std::size_t at = 2;
  header.totalLength = Le(bytes, 0, 2);
  header.headerLength = 6;
  // A short total of 0xFFFF marks the long form. The real length follows in 4 bytes and the header
  // grows from 6 to 10 bytes.
  if (header.totalLength == 0xFFFF) {
    if (bytes.size() < 6) return Parse::Incomplete;
    header.totalLength = Le(bytes, 2, 4);
    header.headerLength = 10;
    at = 6;
  }
  // This check runs before the body is awaited, so a declared length over kMaxRequest is refused
  // at once instead of being buffered.
  if (header.totalLength < header.headerLength || header.totalLength > kMaxRequest) return Parse::Malformed;
  if (bytes.size() < header.totalLength) return Parse::Incomplete;
  const auto kindByte = static_cast<std::uint8_t>(bytes[at]);
  // The low nibble is the kind and the high nibble the version, so the byte 0x10 is a version-1
  // request.
  header.kind = kindByte & 0x0F;
  header.version = kindByte >> 4;
  header.id = static_cast<std::uint8_t>(bytes[at + 1]);
  header.command = static_cast<std::uint16_t>(Le(bytes, at + 2, 2));
  return Parse::Complete;
}

void AppendByte(std::string& params, std::uint8_t id, std::uint8_t value) {
  params += CInt8Parameter(id, static_cast<signed char>(value)).ToString();
}

void AppendU32(std::string& params, std::uint8_t id, std::uint32_t value) {
  params += CInt32Parameter(id, static_cast<int>(value)).ToString();
}

void AppendBytes(std::string& params, std::uint8_t id, const std::string& value) {
  const auto length = static_cast<std::uint32_t>(value.size());
  // Values of up to 65534 bytes fit the parameter class's own length prefix.
  if (length <= 65534) {
    params += CByteArrayParameter(id, reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<unsigned short>(length))
                  .ToString();
    return;
  }
  // Longer than a parameter set's byte array can be: the responder's own 7-byte length prefix.
  params += static_cast<char>(MakeTag(id, PT_BYTE_ARRAY));
  params += "\xFF\xFF\xFF";
  PutLe(params, length, 4);
  params += value;
}

std::string Build(std::uint8_t kind, std::uint8_t id, std::uint16_t command, const std::string& params) {
  std::string packet;
  const auto shortTotal = static_cast<std::uint32_t>(params.size() + 6);
  // 0xFFFF is reserved for the long-form marker, so a short total can be at most 0xFFFE. Example:
  // 10 bytes of parameters give a total of 16 in 2 bytes. 65529 bytes would give 65535, so the
  // packet starts with 0xFFFF and then 65539 in 4 bytes.
  if (shortTotal > kShortFormLimit) {
    PutLe(packet, 0xFFFF, 2);
    PutLe(packet, static_cast<std::uint32_t>(params.size() + 10), 4);
  } else {
    PutLe(packet, shortTotal, 2);
  }
  packet += static_cast<char>(kVersion << 4 | kind);
  packet += static_cast<char>(id);
  PutLe(packet, command, 2);
  return packet + params;
}

}  // namespace Quorvane::VirtualChannel::Responder
