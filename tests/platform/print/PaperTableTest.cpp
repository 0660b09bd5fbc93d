/*
 * Checks that paper sizes get their standard paper numbers where one exists, from two sources. The
 * first source is a PPD file installed on a printer in a private print scheduler and read back
 * through DeviceCapabilities. The second is a list of IPP media names passed straight to
 * AddMediaPapers. Each expected table lists the papers in the order the code reports them. A paper
 * marked kPrivate only has to get a number at or above DMPAPER_USER.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/print/DeviceCaps.h"
#include "support/PrivateCupsTestSupport.h"

using namespace platform;

namespace {

// Marker in the expected tables and never a real paper number; an entry with it is checked against
// a lower bound instead of for equality.
constexpr int kPrivate = -1;  // a number of the printer's own, 256 or more

struct Expected {
  const char* name;
  int id;
};

// The size check is an ASSERT, so the loop never indexes past either list; names and numbers are
// compared position by position.
void ExpectNumbers(const PrinterCaps& caps, const std::vector<Expected>& expected) {
  ASSERT_EQ(caps.papers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PaperCaps& paper = caps.papers[i];
    EXPECT_EQ(paper.keyword, expected[i].name);
    if (expected[i].id == kPrivate) {
      EXPECT_GE(paper.id, DMPAPER_USER) << paper.keyword;
    } else {
      EXPECT_EQ(paper.id, expected[i].id) << paper.keyword;
    }
  }
}

}  // namespace

// Standard sizes get their standard numbers by name and, under names of the printer's own, by
// size; only sizes without a standard number, or a second sheet of a size already numbered, get
// numbers of the printer's own.
TEST(PaperTableTest, PpdPapersGetTheirStandardNumbers) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Paper_Table", std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/qvtest-papers.ppd"));
  const Expected expected[] = {
      {"Letter", 1},   {"LetterSmall", 2}, {"Note", 18},        {"A4", 9},          {"A4Small", 10},
      {"A4.Transverse", 55}, {"A4Extra", 53}, {"B4", 12},        {"B5", 13},         {"Postcard", 43},
      {"EnvC5", 28},   {"EnvDL", 27},      {"ISOB5", 34},       {"EnvMonarch", 37}, {"LetterExtra", 50},
      {"Tabloid", 3},  {"Ledger", 4},      {"Quer_A5", 78},     {"Hausformat", kPrivate},
      {"Banner", kPrivate},
  };
  // With a null buffer the call only returns how many papers there are, and the two calls below
  // fill buffers of exactly that size.
  const int count = DeviceCapabilities("Paper_Table", nullptr, DC_PAPERS, nullptr, 0, nullptr);
  ASSERT_EQ(count, static_cast<int>(std::size(expected)));
  std::vector<WORD> ids(count);
  std::vector<POINT> sizes(count);
  ASSERT_EQ(DeviceCapabilities("Paper_Table", nullptr, DC_PAPERS, ids.data(), count, nullptr), count);
  ASSERT_EQ(DeviceCapabilities("Paper_Table", nullptr, DC_PAPERSIZE, sizes.data(), count, nullptr), count);
  for (int i = 0; i < count; ++i) {
    if (expected[i].id == kPrivate) {
      EXPECT_GE(ids[i], DMPAPER_USER) << expected[i].name;
    } else {
      EXPECT_EQ(ids[i], expected[i].id) << expected[i].name;
    }
  }
  // A standard number brings the standard dimensions.
  EXPECT_EQ(sizes[7].x, 2570);
  EXPECT_EQ(sizes[7].y, 3640);
  // Hausformat and Banner both lack a standard number, so each must get a private number of its
  // own rather than share one.
  EXPECT_NE(ids[18], ids[19]);
}

TEST(PaperTableTest, IppMediaNamesGetTheirStandardNumbers) {
  PrinterCaps caps;
  AddMediaPapers({"na_letter_8.5x11in", "iso_a4_210x297mm", "jis_b5_182x257mm", "jis_b4_257x364mm",
                  "iso_b5_176x250mm", "jpn_hagaki_100x148mm", "iso_c5_162x229mm", "iso_dl_110x220mm",
                  "na_number-10_4.125x9.5in", "iso_a3-extra_322x445mm", "na_letter-extra_9.5x12in",
                  "om_small-photo_100x150mm", "not-a-size", "na_legal_8.5x14in"},
                 "jis_b5_182x257mm", caps);
  ExpectNumbers(caps, {
                          {"Letter", 1},     {"A4", 9},        {"B5", 13},     {"B4", 12},
                          {"ISOB5", 34},     {"Postcard", 43}, {"EnvC5", 28},  {"EnvDL", 27},
                          {"Env10", 20},     {"A3Extra", 63},  {"LetterExtra", 50},
                          {"100x150mm", kPrivate}, {"Legal", 5},
                      });
  // defaultPaper is an index into papers: "not-a-size" is dropped, leaving 13 entries, so jis_b5
  // lands at position 2 after Letter and A4.
  EXPECT_EQ(caps.defaultPaper, 2);
}
