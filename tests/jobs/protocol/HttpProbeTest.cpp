/*
 * Checks the canned probe answer and how CHttpProbe buffers a request. A small GIF89a decoder,
 * GifReader, fills DecodedGif from the image after the answer's header, so the test can check its
 * size, palette, transparency and pixels rather than comparing bytes. The other tests feed Append
 * pieces of a request and expect it to report readiness only once the empty line ending the
 * headers has arrived, or once a size bound is passed.
 */
#include "jobs/protocol/HttpProbe.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A small GIF decoder: enough to check that the probe's image is what it claims to be.
struct DecodedGif {
  int width = 0;
  int height = 0;
  std::vector<std::array<BYTE, 3>> palette;
  int transparentIndex = -1;
  bool interlaced = false;
  // These hold palette indexes, not colours.
  std::vector<BYTE> pixels;  // row by row, in display order
  std::size_t bytesRead = 0;
};

class GifReader {
 public:
  explicit GifReader(std::string_view data) : m_data(data) {}

  DecodedGif Decode() {
    DecodedGif gif;
    // The header and screen descriptor are read first, then blocks until the 0x3B trailer.
    // Anything unexpected throws runtime_error.
    if (Take(6) != "GIF89a") throw std::runtime_error("signature");
    gif.width = U16();
    gif.height = U16();
    const BYTE packed = Byte();
    Byte();  // background
    Byte();  // aspect
    if (packed & 0x80) {
      // The low three bits n give 2^(n+1) entries. For example, n = 0 gives 2.
      const int entries = 2 << (packed & 7);
      for (int i = 0; i < entries; ++i) gif.palette.push_back({Byte(), Byte(), Byte()});
    }
    for (;;) {
      const BYTE block = Byte();
      if (block == 0x3B) break;
      if (block == 0x21) {
        const BYTE label = Byte();
        if (label == 0xF9) {
          // A graphic control block has a fixed 4-byte body: flags, a 16-bit delay that is
          // skipped, and the transparent index, followed by a zero terminator. Bit 0 of the flags
          // makes the index transparent.
          if (Byte() != 4) throw std::runtime_error("control block size");
          const BYTE flags = Byte();
          U16();
          const BYTE index = Byte();
          if (flags & 1) gif.transparentIndex = index;
          if (Byte() != 0) throw std::runtime_error("control block end");
        } else {
          SubBlocks();
        }
      } else if (block == 0x2C) {
        // The image's left and top offsets are skipped.
        U16();
        U16();
        const int w = U16();
        const int h = U16();
        const BYTE flags = Byte();
        if (flags & 0x80) throw std::runtime_error("local table not expected");
        gif.interlaced = (flags & 0x40) != 0;
        const int minCodeSize = Byte();
        const std::vector<BYTE> indices = Lzw(SubBlocks(), minCodeSize);
        if (indices.size() != static_cast<std::size_t>(w * h)) throw std::runtime_error("pixel count");
        gif.pixels.assign(indices.size(), 0);
        std::vector<int> rows;
        // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
        // from 2, and every 2nd from 1. For h = 2 this gives rows {0, 1}.
        if (gif.interlaced) {
          for (int start : {0, 4, 2, 1})
            for (int r = start; r < h; r += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2)) rows.push_back(r);
        } else {
          for (int r = 0; r < h; ++r) rows.push_back(r);
        }
        // Decoded row i goes to display row rows[i].
        for (int i = 0; i < h; ++i)
          for (int x = 0; x < w; ++x) gif.pixels[rows[i] * w + x] = indices[i * w + x];
      } else {
        throw std::runtime_error("unknown block");
      }
    }
    gif.bytesRead = m_pos;
    return gif;
  }

 private:
  // Codes are packed least significant bit first. Their width starts at minCodeSize + 1. The table
  // starts with one-byte entries for every index, plus placeholders for the clear and end codes.
  static std::vector<BYTE> Lzw(const std::string& data, int minCodeSize) {
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    std::vector<std::vector<BYTE>> table;
    auto reset = [&] {
      table.clear();
      for (int i = 0; i < clear + 2; ++i) table.push_back({static_cast<BYTE>(i)});
    };
    reset();
    int codeSize = minCodeSize + 1;
    std::size_t bit = 0;
    std::vector<BYTE> out;
    int prev = -1;
    for (;;) {
      if (bit + codeSize > data.size() * 8) throw std::runtime_error("LZW data ends without end code");
      int code = 0;
      for (int i = 0; i < codeSize; ++i, ++bit)
        code |= ((static_cast<BYTE>(data[bit / 8]) >> (bit % 8)) & 1) << i;
      if (code == clear) {
        reset();
        codeSize = minCodeSize + 1;
        prev = -1;
        continue;
      }
      if (code == end) break;
      std::vector<BYTE> entry;
      if (code < static_cast<int>(table.size())) {
        entry = table[code];
      } else if (code == static_cast<int>(table.size()) && prev >= 0) {
        entry = table[prev];
        entry.push_back(table[prev][0]);
      } else {
        throw std::runtime_error("bad LZW code");
      }
      out.insert(out.end(), entry.begin(), entry.end());
      // After the first code following a clear, each code adds the previous string plus the first
      // byte of the current one.
      if (prev >= 0) {
        std::vector<BYTE> added = table[prev];
        added.push_back(entry[0]);
        table.push_back(added);
        // The width grows when the table fills its current range, up to 12 bits. For example, with
        // minCodeSize 2, codes grow from 3 to 4 bits once the table holds 8 entries.
        if (table.size() == (1u << codeSize) && codeSize < 12) ++codeSize;
      }
      prev = code;
    }
    return out;
  }

  std::string SubBlocks() {
    std::string out;
    // Each sub-block is a length byte and then that many bytes. A zero length ends the run.
    for (BYTE n = Byte(); n != 0; n = Byte()) out += Take(n);
    return out;
  }
  std::string Take(std::size_t n) {
    if (m_pos + n > m_data.size()) throw std::runtime_error("truncated");
    std::string s(m_data.substr(m_pos, n));
    m_pos += n;
    return s;
  }
  BYTE Byte() { return static_cast<BYTE>(Take(1)[0]); }
  int U16() {
    const int lo = Byte();
    return lo | (Byte() << 8);
  }

  std::string_view m_data;
  std::size_t m_pos = 0;
};

TEST(HttpProbe, AnswerIsHeaderAndTransparentTwoByTwoGif) {
  const std::string_view answer = GetHttpProbeAnswer();
  // The answer is 170 header bytes, the empty line included, and 43 image bytes, matching
  // Content-Length.
  ASSERT_EQ(answer.size(), 213u);
  const std::size_t headerEnd = answer.find("\r\n\r\n");
  ASSERT_EQ(headerEnd + 4, 170u);
  EXPECT_EQ(answer.substr(0, 170),
            "HTTP/1.0 200 OK\r\nDate: Tue, 13 Jan 2004 13:50:07 GMT\r\nServer: .qline Client\r\n"
            "Content-Length: 43\r\nContent-Type: image/gif\r\n"
            "Last-Modified: Tue, 13 Jan 2004 13:47:25 GMT\r\n\r\n");
  const DecodedGif gif = GifReader(answer.substr(170)).Decode();
  EXPECT_EQ(gif.bytesRead, 43u);  // the trailer is the last byte
  EXPECT_EQ(gif.width, 2);
  EXPECT_EQ(gif.height, 2);
  ASSERT_EQ(gif.palette.size(), 2u);
  EXPECT_EQ(gif.palette[0], (std::array<BYTE, 3>{0, 0, 0}));
  EXPECT_EQ(gif.palette[1], (std::array<BYTE, 3>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(gif.transparentIndex, 1);
  EXPECT_TRUE(gif.interlaced);
  // All four pixels use index 1, the transparent white.
  EXPECT_EQ(gif.pixels, (std::vector<BYTE>{1, 1, 1, 1}));
}

TEST(HttpProbe, RequestIsAnsweredOnceItsEmptyLineHasArrived) {
  // The empty line split over the pieces, in every way it can be.
  const std::string request = "GET /probe HTTP/1.0\r\nHost: x\r\n\r\n";
  // Each of the three pieces is non-empty, and the final newline is always in the last piece.
  for (std::size_t cut1 = 1; cut1 < request.size() - 1; ++cut1) {
    for (std::size_t cut2 = cut1 + 1; cut2 < request.size(); ++cut2) {
      CHttpProbe probe;
      const auto* p = reinterpret_cast<const BYTE*>(request.data());
      EXPECT_FALSE(probe.Append(p, cut1));
      EXPECT_FALSE(probe.Append(p + cut1, cut2 - cut1));
      EXPECT_TRUE(probe.Append(p + cut2, request.size() - cut2)) << cut1 << " " << cut2;
    }
  }
}

TEST(HttpProbe, EndlessRequestIsAnsweredAtTheBoundAndNotBuffered) {
  CHttpProbe probe;
  const std::string line(1000, 'a');
  std::size_t appended = 0;
  BOOL ready = FALSE;
  // No empty line ever comes, and the 100000-byte cap stops the loop if readiness never arrives.
  while (!ready && appended < 100000) {
    ready = probe.Append(reinterpret_cast<const BYTE*>(line.data()), line.size());
    appended += line.size();
  }
  EXPECT_TRUE(ready);
  // Readiness must come within one piece past kMaxRequest.
  EXPECT_LE(appended, CHttpProbe::kMaxRequest + line.size());

  CHttpProbe oneBigPiece;
  const std::string big(1 << 20, 'g');
  // A single 1 MiB piece must make the request ready in one call.
  EXPECT_TRUE(oneBigPiece.Append(reinterpret_cast<const BYTE*>(big.data()), big.size()));
}

}  // namespace
