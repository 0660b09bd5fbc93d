/*
 * Checks the property entries CPrinterProperty builds for real queues on a private CUPS scheduler:
 * the full, empty, zipped and filtered entries, the printer status and comment, and the per-paper
 * printable area. The fixture adds three queues once per process: a colour and a mono queue from
 * test PPDs, and a raw queue without one. Request wraps each call and returns an empty string on
 * failure. Tests compare bytes against MakeEntry and Sections from the entry test support.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "support/EntryTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "platform/print/Spooler.h"
#include "printers/properties/PrinterProperty.h"

namespace {

// The PPD files are read from the source tree named at compile time.
std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

using qvtest::PrivateCups;

const char kColor[] = "QV_Color";
const char kMono[] = "QV_Mono";
const char kRaw[] = "QV_Raw";

// The colour printer's full entry, as a server receives it.
const std::vector<Section> kColorSections = {
    {"7,Automatic", "*1,Tray 1", "2,Tray 2", "4,Manual Feed", "11395,Photo Tray"},
    {"1,2159,2794,US Letter\xC2\xB6" "63,127,2032,2540", "*9,2100,2970,A4\xC2\xB6" "63,127,1971,2716",
     "11,1480,2100,A5\xC2\xB6" "42,42,1397,2014", "43,1000,1480,Postcard\xC2\xB6" "31,31,934,1418"},
    {"300", "600", "*600"},
    {"Front desk", "Room 1"},
    {"2", "2,-1,1,24,1,1"},
    {"12,0"},
};

class CupsPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = qvtest::PrivateCups::Get();
    if (cups_ == nullptr) {
      GTEST_SKIP() << "no private scheduler " << qvtest::PrivateCups::Error();
    }
    // The static initialiser runs on the first SetUp only, so the queues are added once and later
    // tests reuse the result. The && chain stops at the first step that fails and leaves added
    // false, which makes every test fail its assert. The mono queue gets an empty description and
    // location, and the raw queue gets no PPD and no lpadmin call.
    static const bool added = cups_->AddPrinter(kColor, Ppd("qvtest-color.ppd")) &&
                              PrivateCups::Lpadmin({"-p", kColor, "-D", "Front desk", "-L", "Room 1"}) &&
                              cups_->AddPrinter(kMono, Ppd("qvtest-mono.ppd")) &&
                              PrivateCups::Lpadmin({"-p", kMono, "-D", "", "-L", ""}) && cups_->AddPrinter(kRaw);
    ASSERT_TRUE(added);
  }

  qvtest::PrivateCups* cups_ = nullptr;

  // A failed request must also leave the entry empty, so an empty result always means failure.
  static std::string Request(const char* printer, BOOL zipped, const PropsRequest* request) {
    CPrinterProperty property;
    if (!property.RequestProperties(printer, zipped, request)) {
      EXPECT_EQ(property.GetEntry().GetLength(), 0u);
      return std::string();
    }
    return Bytes(property.GetEntry());
  }
};

}  // namespace

TEST_F(CupsPrinters, FullEntryIsByteExact) {
  const std::string entry = Request(kColor, FALSE, nullptr);
  EXPECT_EQ(Sections(entry), kColorSections);
  EXPECT_EQ(entry, MakeEntry(8, kColorSections));

  // Monochrome, one paper, no trays, no duplex unit, an empty comment and location.
  const std::vector<Section> mono = {
      {}, {"*1,2159,2794,US Letter\xC2\xB6" "42,42,2074,2709"}, {"*300"}, {" ", " "}, {"0", "2,2,1,1,1,1"}, {"12,0"}};
  // The empty comment and location stored by lpadmin come back as single spaces in the entry.
  const std::string monoEntry = Request(kMono, FALSE, nullptr);
  EXPECT_EQ(Sections(monoEntry), mono);
  EXPECT_EQ(monoEntry, MakeEntry(1, mono));
}

// The raw queue's comment section is expected to hold its own name, since lpadmin gave it no
// description.
TEST_F(CupsPrinters, PrinterWithoutPpdGetsAnEntryFromItsAttributes) {
  // A raw queue offers no papers, trays or resolutions, and no colour.
  const std::vector<Section> raw = {{}, {}, {}, {"QV_Raw", " "}, {"0", "2,2,1,1,1,1"}, {"12,0"}};
  const std::string entry = Request(kRaw, FALSE, nullptr);
  EXPECT_EQ(Sections(entry), raw);
  EXPECT_EQ(entry, MakeEntry(1, raw));
}

TEST_F(CupsPrinters, EmptyEntryIs36Bytes) {
  const PropsRequest empty = PropsRequest::Empty();
  const std::string entry = Request(kColor, FALSE, &empty);
  // 4 + 4 + 4 + 24 = 36 bytes. As in the zipped header below, the first word is the length of what
  // follows it: 36 − 4 = 32.
  EXPECT_EQ(entry, Le32(32) + Le32(6) + Le32(1) + std::string(24, '\0'));
  // The empty entry needs no printer behind it.
  EXPECT_EQ(Request("QV_Missing", FALSE, &empty).size(), 36u);
}

TEST_F(CupsPrinters, ZippedEntryCarriesThePpdOfThePrinterAsked) {
  for (const char* printer : {kColor, kMono}) {
    const std::string entry = Request(printer, TRUE, nullptr);
    ASSERT_GT(entry.size(), 17u) << printer;
    // The header is three Le32 words and the five-byte tag: 12 + 5 = 17 bytes. The zlib data
    // starts after it.
    EXPECT_EQ(entry.substr(0, 17), Le32(static_cast<std::uint32_t>(entry.size() - 4)) + Le32(0) + Le32(0) + "QVPPD");
    std::string ppd;
    ASSERT_TRUE(platform::GetPrinterPpd(printer, ppd));
    // The buffer is given 16 bytes of slack. uncompress reports the real length, and the resize
    // trims to it.
    std::string plain(ppd.size() + 16, '\0');
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(entry.data() + 17), entry.size() - 17),
              Z_OK);
    plain.resize(length);
    EXPECT_EQ(plain, ppd) << printer;
    // The model name shows the PPD belongs to the queue asked for, not the other one. The pointer
    // comparison works because the loop walks the same constants.
    EXPECT_NE(plain.find(std::string("*ModelName: \"Generic ") + (printer == kColor ? "Color" : "Mono")),
              std::string::npos);
  }
  // A printer without a PPD, or no printer at all: the request fails with an empty entry.
  EXPECT_EQ(Request(kRaw, TRUE, nullptr), "");
  EXPECT_EQ(Request("QV_Missing", TRUE, nullptr), "");
}

TEST_F(CupsPrinters, UnknownPrinterFails) {
  EXPECT_EQ(Request("QV_Missing", FALSE, nullptr), "");
  EXPECT_EQ(Request("", FALSE, nullptr), "");
}

TEST_F(CupsPrinters, FilteredEntriesFollowTheRequestFlags) {
  CAdvMemFile full;
  Fill(full, Request(kColor, FALSE, nullptr));
  const Section none;
  struct Row {
    const char* what;
    std::vector<int> bytes;
    bool trays, comment, colour, caps;
  };
  const Row rows[] = {
      {"everything but empty props", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, true, true, true},
      {"comment only", {1}, true, true, false, false},
      {"colour and one group", {2, 5}, true, false, true, true},
      {"no flags", {}, true, false, false, false},
  };
  for (const Row& row : rows) {
    PropsRequest request;
    for (int b : row.bytes) request[b] = 1;
    CAdvMemFile out;
    ASSERT_TRUE(CPrinterProperty::CopyFiltered(full, out, request)) << row.what;
    // The first three sections follow byte 0 being clear, the comment follows byte 1, and colour
    // follows byte 2. Any capability byte brings the colour queue's single capability item.
    std::vector<Section> expected = {row.trays ? kColorSections[0] : none, row.trays ? kColorSections[1] : none,
                                     row.trays ? kColorSections[2] : none, row.comment ? kColorSections[3] : none,
                                     row.colour ? kColorSections[4] : none, row.caps ? kColorSections[5] : none};
    EXPECT_EQ(Bytes(out), MakeEntry(8, expected)) << row.what;
  }
}

TEST_F(CupsPrinters, StatusBitsOfStoppedAndIdlePrinters) {
  platform::PrinterInfo2 info;
  ASSERT_TRUE(platform::GetPrinterInfo2(kMono, info));
  EXPECT_EQ(info.status, 0u);
  EXPECT_EQ(info.comment, "");
  // The queue is paused through the CUPS command line and enabled again straight after, because
  // the queues persist for the later tests.
  ASSERT_EQ(std::system("cupsdisable QV_Mono"), 0);
  ASSERT_TRUE(platform::GetPrinterInfo2(kMono, info));
  EXPECT_EQ(info.status, platform::PRINTER_STATUS_PAUSED);
  ASSERT_EQ(std::system("cupsenable QV_Mono"), 0);
  ASSERT_TRUE(platform::GetPrinterInfo2(kColor, info));
  EXPECT_EQ(info.comment, "Front desk");
  EXPECT_EQ(info.location, "Room 1");
  EXPECT_FALSE(info.port.empty());
  EXPECT_FALSE(platform::GetPrinterInfo2("QV_Missing", info));
}

namespace {

// Stands in for the driver: the colour printer whose device context reports no resolution for A5.
class BrokenA5Context : public CQVPrinterProps {
 public:
  int GetDeviceCaps(platform::HDC dc, int index) override {
    // The device context reports no horizontal resolution for the one paper whose physical width
    // is 3500, and answers normally for every other paper.
    if (index == platform::LOGPIXELSX && platform::GetDeviceCaps(dc, platform::PHYSICALWIDTH) == 3500) {
      return 0;
    }
    return CQVPrinterProps::GetDeviceCaps(dc, index);
  }
};

}  // namespace

TEST_F(CupsPrinters, PrintableAreaIsMeasuredPerPaper) {
  BrokenA5Context props;
  CQVPaperInfoList papers;
  ASSERT_TRUE(props.GetPapers(papers, kColor, ""));
  ASSERT_EQ(papers.GetSize(), 4);
  // Letter and A4 differ in width, so each was measured as itself; A5 alone is unknown.
  EXPECT_EQ(papers.GetAt(0).areaWidth, 2032);
  EXPECT_EQ(papers.GetAt(1).areaWidth, 1971);
  EXPECT_FALSE(papers.GetAt(2).HasPrintableArea());
  EXPECT_EQ(papers.GetAt(3).areaHeight, 1418);
}
