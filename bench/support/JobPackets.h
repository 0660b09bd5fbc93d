// The job data of the throughput benchmarks: a 64 KiB block of each kind of job data, its zlib
// packet framed as the protocol sends it, and the blocking send and acknowledgement helpers.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/AsyncSocket.h"

namespace qvbench {

constexpr std::size_t kPacketSize = 64u << 10;

// The kinds of job data the throughput benchmarks send: what drivers send differs a lot in how
// it compresses, and the client must inflate each packet before it answers it.
enum JobDataKind : int {
  kNoisyText = 0,       // letters and random bytes; compresses to about three quarters
  kRasterRows = 1,      // 600 dpi monochrome raster rows of glyphs and blank lines; about 4:1
  kPostScriptPage = 2,  // a page description drawing lines of text; about 6:1
};

inline const char* JobDataKindName(int kind) {
  return kind == kRasterRows ? "raster rows" : kind == kPostScriptPage ? "PostScript page" : "noisy text";
}

// `size` bytes of a PostScript page description: lines of words from a small vocabulary, each
// moved to its place and shown, 64 lines to a page.
inline std::string PostScriptPage(std::size_t size) {
  static const char* const kWords[] = {"the",     "print",    "server", "sends",  "jobs",     "to",
                                       "client",  "machine",  "which",  "inflates", "them",   "and",
                                       "prints",  "on",       "its",    "printers", "status", "of",
                                       "queue",   "page",     "report", "quarterly", "figures", "table",
                                       "total",   "amount",   "invoice", "customer", "address", "date"};
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::string data = "%!PS-Adobe-3.0\n%%Pages: (atend)\n/F1 /Helvetica findfont 10 scalefont def\n";
  int line = 0;
  while (data.size() < size) {
    data += std::to_string(40 + next() % 20) + " " + std::to_string(780 - 12 * line) + " moveto F1 setfont (";
    for (unsigned words = 5 + next() % 9; words > 0; --words) {
      data += kWords[next() % (sizeof kWords / sizeof kWords[0])];
      data += ' ';
    }
    data += ") show\n";
    if (++line == 64) {
      data += "showpage\n";
      line = 0;
    }
  }
  data.resize(size);
  return data;
}

// `size` bytes of raster rows of 620 bytes (a 600 dpi line of A4), each behind its raster
// command; text lines are glyphs of a small random font (4 bytes wide, 48 rows high) with
// spaces, followed by 24 blank rows.
inline std::string RasterPage(std::size_t size) {
  constexpr std::size_t kRow = 620, kGlyphWidth = 4, kGlyphHeight = 48, kGlyphs = 96;
  unsigned state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  std::vector<std::string> font(kGlyphs, std::string(kGlyphWidth * kGlyphHeight, '\0'));
  for (std::string& glyph : font) {
    for (char& c : glyph) c = next() % 3 == 0 ? static_cast<char>(next()) : '\0';
  }
  std::string data;
  data.reserve(size + 64 * kRow);
  while (data.size() < size) {
    std::vector<std::string> line(kGlyphHeight, std::string(kRow, '\0'));
    for (std::size_t x = 20; x + kGlyphWidth < kRow - 20; x += kGlyphWidth) {
      if (next() % 6 == 0) continue;
      const std::string& glyph = font[next() % kGlyphs];
      for (std::size_t y = 0; y < kGlyphHeight; ++y) line[y].replace(x, kGlyphWidth, glyph, y * kGlyphWidth, kGlyphWidth);
    }
    for (std::size_t y = 0; y < kGlyphHeight + 24; ++y) {
      data += "\x1b*b620W";
      data += y < kGlyphHeight ? line[y] : std::string(kRow, '\0');
    }
  }
  data.resize(size);
  return data;
}

// One 64 KiB block of job data of the kind, repeated through the job.
inline const std::string& Block(int kind = kNoisyText) {
  static const std::string noisy = [] {
    std::string b(kPacketSize, '\0');
    unsigned state = 4711;
    for (std::size_t i = 0; i < b.size(); ++i) {
      state = state * 1103515245u + 12345u;
      b[i] = (i % 80 < 60) ? static_cast<char>('A' + (state >> 16) % 26) : static_cast<char>(state >> 24);
    }
    b[0] = 'Q';
    return b;
  }();
  static const std::string raster = RasterPage(kPacketSize);
  static const std::string postScript = PostScriptPage(kPacketSize);
  return kind == kRasterRows ? raster : kind == kPostScriptPage ? postScript : noisy;
}

inline std::string Le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string Le32(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// `count` different 64 KiB blocks of job data of the kind, cut from one stream, so that no two
// packets of a job carry the same bytes.
inline std::vector<std::string> DistinctBlocks(int kind, std::size_t count) {
  std::string stream;
  if (kind == kRasterRows) {
    stream = RasterPage(count * kPacketSize);
  } else if (kind == kPostScriptPage) {
    stream = PostScriptPage(count * kPacketSize);
  } else {
    stream.resize(count * kPacketSize);
    unsigned state = 4711;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      state = state * 1103515245u + 12345u;
      stream[i] = (i % 80 < 60) ? static_cast<char>('A' + (state >> 16) % 26) : static_cast<char>(state >> 24);
    }
  }
  std::vector<std::string> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(stream.substr(i * kPacketSize, kPacketSize));
  return blocks;
}

// The block as one zlib stream, as the server compresses a packet.
inline std::string Compressed(const std::string& block) {
  uLongf size = compressBound(block.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(block.data()), block.size());
  out.resize(size);
  return out;
}

// The packet header and the compressed bytes of a 64 KiB block; sequence number 0 marks the last.
inline std::string FramedPacket(unsigned sequence, const std::string& compressed) {
  return Le16(sequence) + Le32(static_cast<std::uint32_t>(compressed.size())) + Le32(kPacketSize) + compressed;
}

// The block, compressed once.
inline const std::string& PackedBlock(int kind = kNoisyText) {
  static const std::string noisy = Compressed(Block(kNoisyText));
  static const std::string raster = Compressed(Block(kRasterRows));
  static const std::string postScript = Compressed(Block(kPostScriptPage));
  return kind == kRasterRows ? raster : kind == kPostScriptPage ? postScript : noisy;
}

// The packet of the block with sequence number `sequence` (0: the last).
inline std::string PacketOf(unsigned sequence, int kind = kNoisyText) {
  return FramedPacket(sequence, PackedBlock(kind));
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
