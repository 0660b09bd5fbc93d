#include "jobs/replies/PrinterListReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Bytes(const std::vector<BYTE>& v) { return std::string(v.begin(), v.end()); }

// `text` NUL-padded to `size` bytes.
std::string Field(const std::string& text, std::size_t size) {
  std::string f = text;
  f.resize(size, '\0');
  return f;
}

// ASCII or Latin-1 code points as UTF-16LE, NUL-padded to `size` bytes.
std::string Wide(const std::u16string& text, std::size_t size) {
  std::string f;
  for (char16_t c : text) {
    f += static_cast<char>(c & 0xFF);
    f += static_cast<char>(c >> 8);
  }
  f.resize(size, '\0');
  return f;
}

std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A disabled current printer with an ID above 32767, a nameless record, a disabled other printer
// and a class longer than 7 characters.
const std::vector<PrinterListRecord> kListA = {
    {"Office", "PCL5", "HP Driver", 12, true},
    {"Lab", "PostScriptX", "PS Drv", 40000, false},
    {"", "X", "D", 13, true},
    {"Hidden", "C", "D", 14, false},
};

// Two names differing only in case from the current printer's; a class whose 7th byte lies
// inside a character.
const std::vector<PrinterListRecord> kListB = {
    {"Lab", "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC", "Drv", 20, true},
    {"LAB", "PCL", "Drv", 21, true},
};

struct GoldenCase {
  const char* name;
  const std::vector<PrinterListRecord>* list;
  const char* current;
  BOOL wide;
  std::string expected;
};

TEST(PrinterListReply, GoldenReplies) {
  const GoldenCase cases[] = {
      {"disabled current, 8-bit", &kListA, "lab", FALSE,
       Raw({78, 0, 0, 0, 2, 0, 0x40, 0x9C}) +
           Field("12", 12) + Field("PCL5", 8) + Raw({18, 0}) + std::string("Office\0HP Driver\0\0", 18) +
           Field("40000", 12) + Field("PostScr", 8) + Raw({12, 0}) + std::string("Lab\0PS Drv\0\0", 12)},
      {"disabled current, UTF-16", &kListA, "lab", TRUE,
       Raw({104, 0, 0, 0, 2, 0, 0x40, 0x9C}) +
           Raw({12, 0}) + Wide(u"PCL5", 16) + Raw({36, 0}) + Wide(u"Office", 14) + Wide(u"HP Driver", 20) +
           Raw({0, 0}) +
           Raw({0x40, 0x9C}) + Wide(u"PostScr", 16) + Raw({24, 0}) + Wide(u"Lab", 8) + Wide(u"PS Drv", 14) +
           Raw({0, 0})},
      {"no current printer, 8-bit", &kListA, "", FALSE,
       Raw({44, 0, 0, 0, 1, 0, 0xFF, 0xFF}) +
           Field("12", 12) + Field("PCL5", 8) + Raw({18, 0}) + std::string("Office\0HP Driver\0\0", 18)},
      {"no current printer, UTF-16", &kListA, "", TRUE,
       Raw({60, 0, 0, 0, 1, 0, 0xFF, 0xFF}) +
           Raw({12, 0}) + Wide(u"PCL5", 16) + Raw({36, 0}) + Wide(u"Office", 14) + Wide(u"HP Driver", 20) +
           Raw({0, 0})},
      {"names differing in case, 8-bit", &kListB, "lab", FALSE,
       Raw({66, 0, 0, 0, 2, 0, 21, 0}) +
           Field("20", 12) + Field("\xC3\x84\xC3\x96\xC3\x9C", 8) + Raw({9, 0}) + std::string("Lab\0Drv\0\0", 9) +
           Field("21", 12) + Field("PCL", 8) + Raw({9, 0}) + std::string("LAB\0Drv\0\0", 9)},
      {"names differing in case, UTF-16", &kListB, "lab", TRUE,
       Raw({80, 0, 0, 0, 2, 0, 21, 0}) +
           Raw({20, 0}) + Wide(u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC", 16) + Raw({18, 0}) + Wide(u"Lab", 8) +
           Wide(u"Drv", 8) + Raw({0, 0}) +
           Raw({21, 0}) + Wide(u"PCL", 16) + Raw({18, 0}) + Wide(u"LAB", 8) + Wide(u"Drv", 8) + Raw({0, 0})},
  };
  for (const GoldenCase& c : cases) {
    EXPECT_EQ(Bytes(BuildPrinterIdList(*c.list, c.current, c.wide)), c.expected) << c.name;
  }
}

TEST(PrinterListReply, NamelessPrinterIsNeverCurrentOrCounted) {
  // With no current printer configured, a record without a name must not become the current one.
  const std::vector<PrinterListRecord> list = {{"", "C", "D", 7, false}, {"A", "C", "D", 8, true}};
  const std::vector<BYTE> reply = BuildPrinterIdList(list, "", FALSE);
  ASSERT_EQ(reply.size(), 8u + 22u + 5u);
  EXPECT_EQ(reply[4], 1);
  EXPECT_EQ(reply[6], 0xFF);
  EXPECT_EQ(reply[7], 0xFF);
}

TEST(PrinterListReply, EntryWritesNothingWhenAnArgumentIsMissing) {
  std::vector<BYTE> file;
  UINT count = 0;
  EXPECT_FALSE(WritePrinterListEntry(&file, nullptr, "C", "D", 1, &count, TRUE));
  EXPECT_FALSE(WritePrinterListEntry(&file, "N", nullptr, "D", 1, &count, FALSE));
  EXPECT_FALSE(WritePrinterListEntry(&file, "N", "C", nullptr, 1, &count, TRUE));
  EXPECT_FALSE(WritePrinterListEntry(&file, "N", "C", "D", 1, nullptr, TRUE));
  EXPECT_FALSE(WritePrinterListEntry(nullptr, "N", "C", "D", 1, &count, TRUE));
  EXPECT_TRUE(file.empty());
  EXPECT_EQ(count, 0u);

  // The most negative ID fills the 12-byte text field with its terminator.
  ASSERT_TRUE(WritePrinterListEntry(&file, "N", "", "D", -2147483647 - 1, &count, FALSE));
  EXPECT_EQ(std::string(file.begin(), file.begin() + 12), std::string("-2147483648\0", 12));
  EXPECT_EQ(count, 1u);
}

TEST(PrinterListReply, EightBitTextsAreWellFormedUtf8) {
  // A byte that is no character becomes U+FFFD; the class is cut before a character it would split.
  std::vector<BYTE> file;
  UINT count = 0;
  ASSERT_TRUE(
      WritePrinterListEntry(&file, "Caf\xC3\xA9 \xFF", "ab\xFF\xE2\x82\xAC", "Dr\x80v", 7, &count, FALSE));
  EXPECT_EQ(Bytes(file), Field("7", 12) + Field("ab\xEF\xBF\xBD", 8) + Raw({18, 0}) +
                             std::string("Caf\xC3\xA9 \xEF\xBF\xBD\0Dr\xEF\xBF\xBDv\0\0", 18));
}

TEST(PrinterListReply, EntryTooLongForItsLengthFieldIsLeftOut) {
  std::vector<BYTE> file;
  UINT count = 0;
  const std::string name(40000, 'n');
  EXPECT_FALSE(WritePrinterListEntry(&file, name.c_str(), "C", "D", 1, &count, TRUE));
  EXPECT_TRUE(file.empty());
  EXPECT_EQ(count, 0u);
}

}  // namespace
