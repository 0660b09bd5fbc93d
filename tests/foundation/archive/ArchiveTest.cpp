/*
 * Tests CArchive, a little-endian byte stream that writes and reads strings, integers and object
 * references. Each test either writes with one archive and reads the bytes back through a second
 * one built from them, or feeds hand-made bytes to a reader. Reading is followed through GetMark,
 * GetError and GetErrorText: a malformed value is refused with its value in the text, a short
 * stream is reported as truncated, and after a failure every further read fails. Object references
 * keep one index map that classes and objects share.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/archive/Archive.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Four bytes, least significant first: Le32(7) gives 07 00 00 00.
std::string Le32(std::uint32_t v) { return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

}  // namespace

// The prefix FF FE FF marks a UTF-16 string; one length byte serves up to 254 characters, FF
// escapes to a 16-bit length up to 65533, and FFFF escapes to a 32-bit length, since FFFE there
// would mean the marker again.
TEST(ArchiveTest, StringsTakeTheShortestLengthFormAndReadBack) {
  struct Case {
    std::size_t chars;
    std::string prefix;
  } cases[] = {
      {0, Bytes({0xFF, 0xFE, 0xFF, 0x00})},
      {254, Bytes({0xFF, 0xFE, 0xFF, 0xFE})},
      {255, Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00})},
      {65533, Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF})},
      {65534, Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    // A character outside Latin-1 shows that the text travels as UTF-16.
    std::string text;
    // Even positions are 'x', odd ones the euro sign, three bytes in UTF-8 but one UTF-16 unit.
    for (std::size_t i = 0; i < c.chars; ++i) text += (i % 2 == 0) ? "x" : "\xE2\x82\xAC";
    CArchive out;
    out.WriteString(text);
    ASSERT_EQ(out.Bytes().size(), c.prefix.size() + 2 * c.chars);
    EXPECT_EQ(out.Bytes().substr(0, c.prefix.size()), c.prefix);
    if (c.chars >= 2) {
      // 'x' becomes 78 00 and the euro sign 0x20AC becomes AC 20.
      EXPECT_EQ(out.Bytes().substr(c.prefix.size(), 4), Bytes({'x', 0, 0xAC, 0x20}));
    }
    CArchive in(out.Bytes());
    std::string back;
    ASSERT_TRUE(in.ReadString(back));
    EXPECT_EQ(back, text);
    // The reader stops exactly at the end, so no byte of the string is left over.
    EXPECT_EQ(in.GetMark().pos, out.Bytes().size());
  }
}

// Without the FF FE marker a string is single-byte: 0xE9 becomes é and 0x80 the euro sign; the
// second string uses FF and the 16-bit length 0x012C, which is 300.
TEST(ArchiveTest, SingleByteStringsOfOlderWritersAreReadAsWindows1252) {
  std::string longText(300, 'a');
  const std::string stream = Bytes({3, 'a', 0xE9, 0x80}) + Bytes({0xFF, 0x2C, 0x01}) + longText;
  CArchive in(stream);
  std::string first, second;
  ASSERT_TRUE(in.ReadString(first));
  ASSERT_TRUE(in.ReadString(second));
  EXPECT_EQ(first, "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(second, longText);
}

TEST(ArchiveTest, ObjectReferencesShareOneIndexMapAndEscapeLargeIndices) {
  // 0x9000 printers push the index of the class that follows them beyond 0x7FFE.
  constexpr std::uint32_t kPrinters = 0x9000;
  constexpr std::uint32_t kLateClass = 4 + kPrinters;
  CArchive out;
  out.WriteNewObjectRef("CQVModVer", 8);  // class 1, object 2
  out.WriteInt(7);
  out.WriteWord(0);  // a null object reference
  for (std::uint32_t i = 0; i < kPrinters; ++i) out.WriteNewObjectRef("CPrinterInfo", 1);  // class 3, objects 4...
  out.WriteNewObjectRef("CExternModul", 1);
  out.WriteNewObjectRef("CExternModul", 1);
  const std::string& bytes = out.Bytes();
  // A new class is FFFF, the schema word, the name's length word and the name: 2 + 2 + 2 + 9 = 15
  // bytes.
  EXPECT_EQ(bytes.substr(0, 15), Bytes({0xFF, 0xFF, 8, 0, 9, 0}) + "CQVModVer");
  EXPECT_EQ(bytes.substr(15, 6), Le32(7) + Bytes({0, 0}));
  EXPECT_EQ(bytes.substr(21, 18), Bytes({0xFF, 0xFF, 1, 0, 12, 0}) + "CPrinterInfo");
  // The second printer names its class by index with the high bit set: 0x8000 | 3.
  EXPECT_EQ(bytes.substr(39, 2), Bytes({0x03, 0x80}));
  // The late class index 0x9004 does not fit in 15 bits, so FF 7F escapes to 32 bits with the
  // class bit 0x80000000; the tail is 18 + 6 = 24 bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 24), Bytes({0xFF, 0xFF, 1, 0, 12, 0}) + "CExternModul" + Bytes({0xFF, 0x7F}) +
                                                 Le32(0x80000000u | kLateClass));

  CArchive in(bytes);
  CArchive::ObjectRef ref;
  ASSERT_TRUE(in.ReadObjectRef("CQVModVer", ref));
  EXPECT_EQ(ref.kind, CArchive::ObjectRef::New);
  EXPECT_EQ(ref.schema, 8u);
  EXPECT_EQ(ref.index, 2u);
  std::int32_t value = 0;
  ASSERT_TRUE(in.ReadInt(value));
  // A null reference reads as Null whatever class is expected.
  ASSERT_TRUE(in.ReadObjectRef("CPrinterInfo", ref));
  EXPECT_EQ(ref.kind, CArchive::ObjectRef::Null);
  for (std::uint32_t i = 0; i < kPrinters; ++i) {
    ASSERT_TRUE(in.ReadObjectRef("CPrinterInfo", ref)) << i << ": " << in.GetErrorText();
    ASSERT_EQ(ref.index, 4 + i);
    ASSERT_EQ(ref.schema, 1u);
  }
  for (std::uint32_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(in.ReadObjectRef("CExternModul", ref)) << in.GetErrorText();
    EXPECT_EQ(ref.kind, CArchive::ObjectRef::New);
    EXPECT_EQ(ref.index, kLateClass + i);
  }
  EXPECT_EQ(in.GetMark().pos, bytes.size());
}

TEST(ArchiveTest, ReferencesToObjectsReadBeforeAreReported) {
  // Object index 2 appears twice, once as a plain word and once escaped by FF 7F to 32 bits
  // without the class bit.
  const std::string stream = Bytes({0xFF, 0xFF, 1, 0, 12, 0}) + "CPrinterInfo" + Bytes({0x02, 0x00}) +
                             Bytes({0xFF, 0x7F}) + Le32(2);
  CArchive in(stream);
  CArchive::ObjectRef ref;
  ASSERT_TRUE(in.ReadObjectRef("CPrinterInfo", ref));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(in.ReadObjectRef("CPrinterInfo", ref)) << in.GetErrorText();
    EXPECT_EQ(ref.kind, CArchive::ObjectRef::Existing);
    EXPECT_EQ(ref.index, 2u);
  }
}

TEST(ArchiveTest, MalformedStreamsAreRefusedWithTheValueAtFault) {
  const std::string printerClass = Bytes({0xFF, 0xFF, 1, 0, 12, 0}) + "CPrinterInfo";
  struct Case {
    const char* what;
    std::string stream;
    std::string fault;  // part of the error text
  } cases[] = {
      {"unknown class", Bytes({0xFF, 0xFF, 1, 0, 7, 0}) + "CWidget", "CWidget"},
      {"another known class", Bytes({0xFF, 0xFF, 8, 0, 11, 0}) + "CQVConnInfo", "CQVConnInfo"},
      {"class index of no class", Bytes({0x05, 0x80}), "index 5"},
      {"object index of no object", printerClass + Bytes({0x09, 0x00}), "index 9"},
      {"object index that is a class", printerClass + Bytes({0x01, 0x00}), "index 1"},
      {"class name too long", Bytes({0xFF, 0xFF, 1, 0, 0xFF, 0xFF}), "65535"},
      {"string above its bound", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}) + Le32(65537), "65537"},
      {"64-bit string length", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}) + Le32(0xFFFFFFFF) + Le32(0) + Le32(1),
       "4294967296"},
      {"marker twice", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x00}), "twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CArchive in(c.stream);
    CArchive::ObjectRef ref;
    std::string text;
    // A stream starting FF FE goes to ReadString; the others read two references, so the
    // object-index cases reach their second one.
    const bool ok = c.stream[0] == '\xFF' && c.stream[1] == '\xFE'
                        ? in.ReadString(text)
                        : in.ReadObjectRef("CPrinterInfo", ref) && in.ReadObjectRef("CPrinterInfo", ref);
    EXPECT_FALSE(ok);
    EXPECT_EQ(in.GetError(), CArchive::Error::Malformed);
    EXPECT_NE(in.GetErrorText().find(c.fault), std::string::npos) << in.GetErrorText();
    // The failure sticks.
    std::int32_t value = 0;
    // After a failure even a plain integer read is refused.
    EXPECT_FALSE(in.ReadInt(value));
  }
}

TEST(ArchiveTest, CountsOutsideTheirBoundAreRefused) {
  // A count must lie between 0 and the bound; INT32_MIN goes through as 80 00 00 00.
  for (const std::int32_t count : {-1, 1001, INT32_MIN}) {
    const std::string stream = Le32(static_cast<std::uint32_t>(count));
    CArchive in(stream);
    std::int32_t got = 0;
    EXPECT_FALSE(in.ReadCount(got, 1000, "module"));
    EXPECT_EQ(in.GetError(), CArchive::Error::Malformed);
    EXPECT_NE(in.GetErrorText().find("module count " + std::to_string(count)), std::string::npos);
  }
  const std::string atBound = Le32(1000);
  CArchive in(atBound);
  std::int32_t got = 0;
  // The bound itself is allowed.
  EXPECT_TRUE(in.ReadCount(got, 1000, "module"));
}

TEST(ArchiveTest, ClassesBeyondTheBoundAreRefused) {
  // Every reference brings the same class anew, each taking a class index.
  std::string stream;
  // The loop writes kMaxClasses + 1 class tags, so exactly one is too many.
  for (std::size_t i = 0; i <= CArchive::kMaxClasses; ++i) stream += Bytes({0xFF, 0xFF, 1, 0, 12, 0}) + "CPrinterInfo";
  CArchive in(stream);
  CArchive::ObjectRef ref;
  std::size_t read = 0;
  while (in.ReadObjectRef("CPrinterInfo", ref)) ++read;
  EXPECT_EQ(read, CArchive::kMaxClasses);
  EXPECT_EQ(in.GetError(), CArchive::Error::Malformed);
}

TEST(ArchiveTest, ShortStreamsAreTruncatedWithoutTakingWhatHasNotArrived) {
  // A string that announces 60,000 characters but brings 3 is only truncated: more bytes may come.
  const std::string stream = Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0x60, 0xEA, 'a', 0, 'b'});
  for (std::size_t length = 0; length < stream.size(); ++length) {
    CArchive in(std::string_view(stream).substr(0, length));
    std::string text;
    EXPECT_FALSE(in.ReadString(text));
    EXPECT_EQ(in.GetError(), CArchive::Error::Truncated) << length;
    EXPECT_TRUE(text.empty());
  }
}

TEST(ArchiveTest, AnArchiveAboveItsSizeBoundIsRefusedAtOnce) {
  // The size is checked before any value is read, although these zero bytes would make a valid
  // integer.
  const std::string big(CArchive::kMaxArchiveBytes + 1, '\0');
  CArchive in(big);
  std::int32_t value = 0;
  EXPECT_FALSE(in.ReadInt(value));
  EXPECT_EQ(in.GetError(), CArchive::Error::Malformed);
}
