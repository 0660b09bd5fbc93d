// The packet reader: a packet split anywhere across receives, its bounds and its decompression.
#include "jobs/protocol/PacketReader.h"

#include <gtest/gtest.h>

#include <string>

#include "jobs/protocol/ProtoDefs.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

const BYTE* Raw(const Bytes& bytes) { return reinterpret_cast<const BYTE*>(bytes.data()); }

// Feeds `wire` as header and data the way the engine does: header bytes first, the rest of the
// same receive as data. FALSE when the reader refused data.
bool Feed(CPacketReader& reader, const Bytes& wire, size_t from, size_t to) {
  size_t pos = from;
  if (!reader.HasHeader()) {
    pos += reader.AddHeader(Raw(wire) + pos, to - pos);
    if (!reader.HasHeader()) return true;
  }
  return reader.AddData(Raw(wire) + pos, to - pos) != FALSE;
}

Bytes Block(const CPacketReader& reader) {
  return Bytes(reinterpret_cast<const char*>(reader.GetBlock()), reader.GetBlockSize());
}

Bytes Text(size_t n) {
  Bytes out;
  while (out.size() < n) out += "page " + std::to_string(out.size()) + " ESC*p ";
  out.resize(n);
  return out;
}

}  // namespace

TEST(PacketReaderTest, PacketSplitAtEveryOffsetGivesTheSameBlock) {
  const Bytes data = Text(300);
  const Bytes wire = Packet(5, data);
  for (size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    CPacketReader reader;
    reader.Start();
    ASSERT_TRUE(Feed(reader, wire, 0, split));
    EXPECT_EQ(reader.IsComplete(), split == wire.size());
    ASSERT_TRUE(Feed(reader, wire, split, wire.size()));
    ASSERT_TRUE(reader.IsComplete());
    EXPECT_EQ(reader.GetHeader().sequence, 5);
    EXPECT_TRUE(reader.Inflate().ok);
    EXPECT_EQ(Block(reader), data);
  }
  // One byte per receive, and a second packet on the same reader.
  CPacketReader reader;
  for (const Bytes& payload : {Text(40), Bytes()}) {
    const Bytes bytes = Packet(0, payload);
    reader.Start();
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_TRUE(Feed(reader, bytes, i, i + 1));
    ASSERT_TRUE(reader.IsComplete());
    EXPECT_TRUE(reader.Inflate().ok);
    EXPECT_EQ(Block(reader), payload);
  }
}

TEST(PacketReaderTest, BoundsAndBytesBeyondThePacket) {
  struct Case {
    DWORD compressed;
    DWORD original;
    bool within;
  } const cases[] = {
      {MAX_PACKET_SIZE, MAX_PACKET_SIZE, true},
      {MAX_PACKET_SIZE + 1, 10, false},
      {10, MAX_PACKET_SIZE + 1, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressed);
    CPacketReader reader;
    reader.Start();
    const Bytes header = Le16(1) + Le32(c.compressed) + Le32(c.original);
    EXPECT_EQ(reader.AddHeader(Raw(header), header.size()), PACKET_HEADER_SIZE);
    EXPECT_EQ(reader.IsWithinBounds() != FALSE, c.within);
  }

  // Data past the announced size are refused whole: nothing of them is taken.
  const Bytes wire = Packet(1, "abc");
  CPacketReader reader;
  reader.Start();
  EXPECT_EQ(reader.AddHeader(Raw(wire), wire.size()), PACKET_HEADER_SIZE);
  const Bytes tooMuch = wire.substr(PACKET_HEADER_SIZE) + "x";
  EXPECT_FALSE(reader.AddData(Raw(tooMuch), tooMuch.size()));
  EXPECT_FALSE(reader.IsComplete());
  EXPECT_TRUE(reader.AddData(Raw(tooMuch), tooMuch.size() - 1));
  EXPECT_TRUE(reader.IsComplete());
  EXPECT_TRUE(reader.Inflate().ok);
}

TEST(PacketReaderTest, DecompressionFailsOnAnythingButTheAnnouncedBlock) {
  const Bytes data = Text(1000);
  const Bytes packed = Compress(data);
  Bytes corrupt = packed;
  corrupt[packed.size() / 2] = static_cast<char>(corrupt[packed.size() / 2] ^ 0x55);
  struct Case {
    const char* what;
    Bytes compressed;
    DWORD original;
    bool ok;
    const char* text;
  } const cases[] = {
      {"whole", packed, 1000, true, "Packet successfuly uncompressed"},
      {"announced larger", packed, 1001, false, "Packet successfuly uncompressed"},
      {"announced smaller", packed, 999, false, "Buffer error in uncompress"},
      {"truncated", packed.substr(0, packed.size() - 6), 1000, false,
       "Input data error in uncompress"},
      {"corrupt", corrupt, 1000, false, nullptr},
      {"not zlib", Bytes("plain text, no stream"), 21, false, "Input data error in uncompress"},
      {"empty stream", Bytes(), 0, false, "Input data error in uncompress"},
      {"empty stream, size announced", Bytes(), 10, false, "Input data error in uncompress"},
      {"stream of nothing", Compress(Bytes()), 0, true, "Packet successfuly uncompressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes wire = Le16(0) + Le32(static_cast<DWORD>(c.compressed.size())) +
                       Le32(c.original) + c.compressed;
    CPacketReader reader;
    reader.Start();
    ASSERT_TRUE(Feed(reader, wire, 0, wire.size()));
    ASSERT_TRUE(reader.IsComplete());
    const CPacketReader::InflateResult result = reader.Inflate();
    EXPECT_EQ(result.ok != FALSE, c.ok);
    if (c.text != nullptr) {
      EXPECT_STREQ(result.text, c.text);
    }
    if (c.ok) {
      EXPECT_EQ(Block(reader), data.substr(0, c.original));
    }
  }
}

TEST(PacketReaderTest, MemoryGrowsWithTheDataAndIsGivenBack) {
  CPacketReader reader;
  reader.Start();
  // A header announcing the largest packet takes nothing yet.
  const Bytes header = Le16(1) + Le32(MAX_PACKET_SIZE) + Le32(MAX_PACKET_SIZE);
  reader.AddHeader(Raw(header), header.size());
  EXPECT_EQ(reader.GetMemoryHeld(), 0u);
  EXPECT_EQ(reader.GetMemoryNeed(), 2u * MAX_PACKET_SIZE);
  // What the engine reserves before each step is what the step then holds.
  const Bytes piece(511, 'x');
  for (int i = 0; i < 100; ++i) {
    const std::size_t predicted = reader.GetMemoryAfter(piece.size());
    ASSERT_TRUE(reader.AddData(Raw(piece), piece.size()));
    ASSERT_EQ(reader.GetMemoryHeld(), predicted) << i;
  }
  EXPECT_GE(reader.GetMemoryHeld(), 51100u);
  EXPECT_LE(reader.GetMemoryHeld(), 2u * 51100u);
  reader.Release();
  EXPECT_EQ(reader.GetMemoryHeld(), 0u);
  // Taken exactly (while the engine waits for memory), the buffer grows by the bytes alone.
  ASSERT_TRUE(reader.AddData(Raw(piece), piece.size()));
  ASSERT_TRUE(reader.AddData(Raw(piece), 10, TRUE));
  EXPECT_EQ(reader.GetMemoryHeld(), piece.size() + 10);
  reader.Release();

  // After inflating, the compressed data can go while the block stays for its writer.
  const Bytes data = Text(70000);
  const Bytes wire = Packet(0, data);
  reader.Start();
  ASSERT_TRUE(Feed(reader, wire, 0, wire.size()));
  const std::size_t toInflate = reader.GetMemoryToInflate();
  EXPECT_EQ(toInflate, reader.GetMemoryHeld() + data.size());
  ASSERT_TRUE(reader.Inflate().ok);
  EXPECT_EQ(reader.GetMemoryHeld(), toInflate);
  EXPECT_EQ(Block(reader), data);
}
