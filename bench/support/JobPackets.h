// The job data of the throughput benchmarks: one 64 KiB block of printer-like data, its zlib
// packet framed as the protocol sends it, and the blocking send and acknowledgement helpers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/AsyncSocket.h"

namespace qvbench {

constexpr std::size_t kPacketSize = 64u << 10;

// One 64 KiB block of printer-like data, repeated through the job.
inline const std::string& Block() {
  static const std::string block = [] {
    std::string b(kPacketSize, '\0');
    unsigned state = 4711;
    for (std::size_t i = 0; i < b.size(); ++i) {
      state = state * 1103515245u + 12345u;
      b[i] = (i % 80 < 60) ? static_cast<char>('A' + (state >> 16) % 26) : static_cast<char>(state >> 24);
    }
    b[0] = 'Q';
    return b;
  }();
  return block;
}

inline std::string Le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string Le32(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// The block, compressed once.
inline const std::string& PackedBlock() {
  static const std::string packed = [] {
    uLongf size = compressBound(kPacketSize);
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(Block().data()), kPacketSize);
    out.resize(size);
    return out;
  }();
  return packed;
}

// The packet of the block with sequence number `sequence` (0: the last).
inline std::string PacketOf(unsigned sequence) {
  return Le16(sequence) + Le32(static_cast<std::uint32_t>(PackedBlock().size())) + Le32(kPacketSize) + PackedBlock();
}

inline bool SendAll(platform::AsyncSocket& s, const std::string& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    int n = s.Send(b.data() + done, static_cast<int>(b.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool Ack(platform::AsyncSocket& s, char expected) {
  char c = -1;
  return s.Receive(&c, 1) == 1 && c == expected;
}

// The command header of a raw job of command 7 for the current printer.
inline std::string RawJobHeader() {
  std::string header(20, '\0');
  header.replace(0, 2, "-1");
  return header + Le32(2) + Le32(7) + Le32(0) + Le32(0);
}

// Sends a raw job of command 7 in lockstep to the client listening on `port`; false with the
// reason in `error` when the client refused a part of it.
inline bool SendRawJobOverTcp(unsigned port, const std::vector<std::string>& packets, const char*& error) {
  platform::AsyncSocket s;
  s.SetBlocking(120000);
  if (!s.Connect("127.0.0.1", port) || !Ack(s, 0) || !SendAll(s, RawJobHeader()) || !Ack(s, 1)) {
    error = "the service did not accept the job";
    return false;
  }
  for (const std::string& packet : packets) {
    if (!SendAll(s, packet) || !Ack(s, 1)) {
      error = "a packet was refused";
      return false;
    }
  }
  s.Close();
  return true;
}

}  // namespace qvbench
