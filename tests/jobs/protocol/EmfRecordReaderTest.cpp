// The EMF record reader: leading records split anywhere, the DEVMODE it keeps, refused records.
#include "jobs/protocol/EmfRecordReader.h"

#include <gtest/gtest.h>

#include "jobs/protocol/ProtoDefs.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

// Builds one record: an id byte, then a little-endian 32-bit length that counts the 5-byte header
// plus the body. For example, Record(9, "") is 5 bytes long and carries the length 5.
Bytes Record(BYTE id, const Bytes& body) {
  return Bytes(1, static_cast<char>(id)) + Le32(static_cast<DWORD>(5 + body.size())) + body;
}

// A DEVMODEW of dmSize 72 and `extra` driver bytes ending in the client's trailer with `flags`.
Bytes DevMode(unsigned extra, DWORD flags) {
  // The 72 filler bytes get dmSize at offset 68 and dmDriverExtra at offset 70. The last 8 driver
  // bytes get a 4-byte tag and the flags, and only when extra is at least 8. For example,
  // DevMode(16, 0x18) is 88 bytes, with the trailer at offset 80.
  Bytes dm(72, 'd');
  dm.replace(68, 2, Le16(72));
  dm.replace(70, 2, Le16(extra));
  Bytes driver(extra, 'x');
  if (extra >= 8) driver.replace(extra - 8, 8, "QVPD" + Le32(flags));
  return dm + driver;
}

struct Outcome {
  bool dataStarts = false;
  size_t dataOffset = 0;  // in the whole stream
  int ignored = 0;
  // This stays kConsumed unless an id or length refusal ends the reading.
  CEmfRecordReader::Result refusal = CEmfRecordReader::kConsumed;
};

// Reads `stream` in pieces cut at `cuts`, the way the engine does until the data start.
Outcome ReadAll(CEmfRecordReader& reader, const Bytes& stream, std::vector<size_t> cuts) {
  Outcome out;
  // With the stream's size appended, the last piece runs to the end. A cut below the current
  // position adds no piece.
  cuts.push_back(stream.size());
  size_t pos = 0;
  for (size_t cut : cuts) {
    // Read may use only part of a piece, so it is called again on the rest until the piece is used
    // up.
    while (pos < cut) {
      size_t used = 0;
      const auto result =
          reader.Read(reinterpret_cast<const BYTE*>(stream.data()) + pos, cut - pos, used);
      pos += used;
      if (result == CEmfRecordReader::kDataStarts) {
        out.dataStarts = true;
        // This is the position after the bytes used by the call that reported kDataStarts.
        out.dataOffset = pos;
        return out;
      }
      if (result == CEmfRecordReader::kDevModeIgnored) ++out.ignored;
      if (result == CEmfRecordReader::kIdRefused || result == CEmfRecordReader::kLengthRefused) {
        out.refusal = result;
        return out;
      }
    }
  }
  return out;
}

}  // namespace

TEST(EmfRecordReaderTest, RecordsSplitAtEveryOffsetLeadToTheSameData) {
  const Bytes devMode = DevMode(16, 0x18);
  // The records are 12 + 93 + 5 = 110 bytes. The second cut steps by 7 from the first, so the cuts
  // fall inside headers, bodies and the DEVMODE alike.
  const Bytes leading = Record(7, "skipped") + Record(EMF_REC_DEVMODE, devMode) + Record(9, "");
  const Bytes stream = leading + Bytes(1, '\0') + "renderer data";
  for (size_t first = 0; first <= leading.size(); ++first) {
    for (size_t second = first; second <= leading.size(); second += 7) {
      SCOPED_TRACE(testing::Message() << first << "/" << second);
      CEmfRecordReader reader;
      reader.Start();
      const Outcome out = ReadAll(reader, stream, {first, second});
      ASSERT_TRUE(out.dataStarts);
      // The zero byte after the records is not used by the read that reports the data start, so
      // the data begin at offset 110.
      EXPECT_EQ(out.dataOffset, leading.size());
      EXPECT_EQ(reader.GetStage(), CEmfRecordReader::kData);
      ASSERT_NE(reader.GetDevMode(), nullptr);
      EXPECT_EQ(Bytes(reinterpret_cast<const char*>(reader.GetDevMode()), devMode.size()),
                devMode);
      // The flags come from the last 8 driver bytes of the kept DEVMODE.
      EXPECT_EQ(reader.GetTrailerFlags(), 0x18u);
    }
  }
}

// A cut DevMode(16, 0) announces 16 driver bytes but holds only 8 past its 72. Sixty bytes do not
// reach the field at offset 70. An empty record is not counted as ignored. A later bad record
// leaves no DEVMODE kept, while a later good one is kept.
TEST(EmfRecordReaderTest, DevModeThatDoesNotHoldItselfIsDropped) {
  struct Case {
    const char* what;
    Bytes stream;
    int ignored;
    bool kept;
  } const cases[] = {
      {"driver extra beyond the record", Record(EMF_REC_DEVMODE, DevMode(16, 0).substr(0, 80)),
       1, false},
      {"shorter than dmDriverExtra's field", Record(EMF_REC_DEVMODE, Bytes(60, 'd')), 1, false},
      {"empty record", Record(EMF_REC_DEVMODE, ""), 0, false},
      {"a bad one replaces a good one",
       Record(EMF_REC_DEVMODE, DevMode(8, 0)) + Record(EMF_REC_DEVMODE, Bytes(60, 'd')), 1,
       false},
      {"a good one after a bad one",
       Record(EMF_REC_DEVMODE, Bytes(60, 'd')) + Record(EMF_REC_DEVMODE, DevMode(8, 0)), 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CEmfRecordReader reader;
    reader.Start();
    // The zero byte appended ends the records, so every case reaches the data start.
    const Outcome out = ReadAll(reader, c.stream + Bytes(1, '\0'), {});
    EXPECT_TRUE(out.dataStarts);
    EXPECT_EQ(out.ignored, c.ignored);
    EXPECT_EQ(reader.GetDevMode() != nullptr, c.kept);
  }
}

TEST(EmfRecordReaderTest, RefusedRecords) {
  struct Case {
    const char* what;
    Bytes header;
    CEmfRecordReader::Result result;
  } const cases[] = {
      {"id 128", Bytes(1, '\x80') + Le32(5), CEmfRecordReader::kIdRefused},
      {"id 255", Bytes(1, '\xFF') + Le32(100), CEmfRecordReader::kIdRefused},
      {"shorter than its header", Bytes(1, '\x07') + Le32(4), CEmfRecordReader::kLengthRefused},
      {"beyond the record bound", Bytes(1, '\x07') + Le32(MAX_EMF_RECORD_SIZE + 1),
       CEmfRecordReader::kLengthRefused},
      {"DEVMODE beyond its bound", Bytes(1, '\x02') + Le32(MAX_DEVMODE_RECORD_SIZE + 1),
       CEmfRecordReader::kLengthRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CEmfRecordReader reader;
    reader.Start();
    // The header split in two: it is judged once whole.
    const Outcome out = ReadAll(reader, c.header, {2});
    EXPECT_EQ(out.refusal, c.result);
  }
  // At the bounds, records are read.
  for (const Bytes& header : {Bytes(1, '\x07') + Le32(MAX_EMF_RECORD_SIZE),
                              Bytes(1, '\x02') + Le32(MAX_DEVMODE_RECORD_SIZE)}) {
    CEmfRecordReader reader;
    reader.Start();
    // A header alone, with its length exactly at the bound, is accepted, and the reader moves on
    // to wait for the body.
    EXPECT_EQ(ReadAll(reader, header, {}).refusal, CEmfRecordReader::kConsumed);
    EXPECT_NE(reader.GetStage(), CEmfRecordReader::kRecordHeader);
  }
}
