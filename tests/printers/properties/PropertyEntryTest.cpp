/*
 * Covers how CPrinterProperty writes an entry from a record and how CQVPrinterProps reads trays,
 * papers and resolutions from a driver, using a driver that answers from tables. Covers how
 * CopyFiltered trims a stored entry to the request bytes, and how it treats short, cut or damaged
 * entries and logs their reasons. Also covers CAdvMemFile::CopyFrom,
 * CPrinterList::IsFullPropsRequest and the renderer flag in the capabilities. No scheduler is
 * needed; entries are built and split with the entry test support.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "support/EntryTestSupport.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"
#include "printers/list/PrinterList.h"
#include "printers/properties/PrinterProperty.h"

using namespace std::literals;

namespace {

// A record with emptyProps set writes its trays, papers and resolutions without asking a printer.
std::vector<Section> FirstSections(PrinterPropsInfo& record) {
  record.emptyProps = 1;
  CPrinterProperty property;
  EXPECT_TRUE(property.BuildEntry(record));
  std::vector<Section> sections = Sections(Bytes(property.GetEntry()));
  // Only trays, papers and resolutions are compared; the other sections are cut off.
  sections.resize(3);
  return sections;
}

}  // namespace

TEST(PropertyEntryTest, DefaultMarks) {
  {
    // No default tray known: no tray is marked, not even one numbered 65535.
    PrinterPropsInfo record;
    record.trays = {{65535, "High"}, {0, "Zero"}};
    EXPECT_EQ(FirstSections(record)[0], (Section{"65535,High", "0,Zero"}));
  }
  {
    PrinterPropsInfo record;
    record.trays = {{1, "A"}, {2, "B"}, {1, "C"}};
    record.defaultTrays = {{1, ""}};
    record.papers.Add(9, 2100, 2970, "A4");
    record.papers.Add(1, 2159, 2794, "Letter");
    record.papers.Add(9, 2100, 2970, "A4 again").areaLeft = 5;  // area incomplete: not written
    record.defaultPapers.Add(9, 0, 0, "");
    // The default pair: only 600 x 1200 is marked, though 600 x 600 has the same text.
    record.resolutions = {{600, 600}, {600, 1200}, {300, 300}};
    record.defaultResolution = {{600, 1200}};
    const std::vector<Section> sections = FirstSections(record);
    // Marking goes by ID: both trays with ID 1 carry the mark. Of the two papers with ID 9, only
    // the first is marked.
    EXPECT_EQ(sections[0], (Section{"*1,A", "2,B", "*1,C"}));
    EXPECT_EQ(sections[1], (Section{"*9,2100,2970,A4", "1,2159,2794,Letter", "9,2100,2970,A4 again"}));
    EXPECT_EQ(sections[2], (Section{"600", "*600", "300"}));
  }
  {
    PrinterPropsInfo record;
    record.duplexCapable = 1;
    CPrinterProperty property;
    record.emptyProps = 1;
    ASSERT_TRUE(property.BuildEntry(record));
    // duplexCapable shows up only outside the sections: all six stay empty while MakeEntry's first
    // argument becomes 2.
    EXPECT_EQ(Bytes(property.GetEntry()), MakeEntry(2, {{}, {}, {}, {}, {}, {}}));
  }
}

namespace {

// A driver answering from tables; the printable areas are left unknown.
class FakeDriver : public CQVPrinterProps {
 public:
  // Count returned per capability. A capability missing from the map answers −1.
  std::map<WORD, int> counts;
  std::vector<std::string> binNames, paperNames;
  std::vector<WORD> bins, papers;
  std::vector<platform::POINT> sizes;
  std::vector<LONG> resolutions;

  int DeviceCapabilities(const char*, const char*, WORD capability, void* output, std::size_t,
                         const DEVMODEW*) override {
    const auto it = counts.find(capability);
    const int n = it == counts.end() ? -1 : it->second;
    // A call without an output buffer, or with a count of zero or less, returns the count and
    // writes nothing, so size queries and rejected counts go through this branch.
    if (output == nullptr || n <= 0) {
      return n;
    }
    switch (capability) {
      case platform::DC_BINNAMES: CopyNames(binNames, platform::kBinNameChars, output); break;
      case platform::DC_PAPERNAMES: CopyNames(paperNames, platform::kPaperNameChars, output); break;
      case platform::DC_BINS: std::memcpy(output, bins.data(), bins.size() * sizeof(WORD)); break;
      case platform::DC_PAPERS: std::memcpy(output, papers.data(), papers.size() * sizeof(WORD)); break;
      case platform::DC_PAPERSIZE: std::memcpy(output, sizes.data(), sizes.size() * sizeof(platform::POINT)); break;
      case platform::DC_ENUMRESOLUTIONS:
        std::memcpy(output, resolutions.data(), resolutions.size() * sizeof(LONG));
        break;
    }
    return n;
  }
  // Returns success without filling any area, so every paper stays without a printable area.
  BOOL GetPrintableArea(CQVPaperInfoList&, const std::string&) override { return TRUE; }

 private:
  // Each name goes into a fixed slot of `chars` UTF-16 units, cut to the slot. The copy is two
  // bytes per unit and adds no terminator of its own.
  static void CopyNames(const std::vector<std::string>& names, int chars, void* output) {
    auto* out = static_cast<char16_t*>(output);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::u16string name = platform::Utf8ToUtf16(names[i]);
      std::memcpy(out + i * chars, name.data(), std::min<std::size_t>(name.size(), chars) * 2);
    }
  }
};

}  // namespace

TEST(PrinterPropsTest, TraysFromTheDriverAndItsImplausibleAnswers) {
  FakeDriver driver;
  driver.binNames = {std::string(24, 'N'), "Lower"};  // a name filling its whole slot stays whole
  driver.bins = {7, 300};
  driver.counts = {{platform::DC_BINNAMES, 2}, {platform::DC_BINS, 2}};
  CTrayList trays;
  ASSERT_TRUE(driver.GetTrays(trays, "P", "port"));
  ASSERT_EQ(trays.size(), 2u);
  EXPECT_EQ(trays[0].name, std::string(24, 'N'));
  EXPECT_EQ(trays[1].id, 300);

  // A zero count, a −1 count, names and IDs disagreeing in number, and an oversized count are each
  // rejected, with the tray list left empty.
  for (const auto& counts : std::vector<std::map<WORD, int>>{
           {{platform::DC_BINNAMES, 0}, {platform::DC_BINS, 2}},
           {{platform::DC_BINNAMES, -1}, {platform::DC_BINS, 2}},
           {{platform::DC_BINNAMES, 2}, {platform::DC_BINS, 1}},
           {{platform::DC_BINNAMES, 2000000}, {platform::DC_BINS, 2000000}}}) {
    driver.counts = counts;
    CTrayList none;
    EXPECT_FALSE(driver.GetTrays(none, "P", "port"));
    EXPECT_TRUE(none.empty());
  }
}

TEST(PrinterPropsTest, PapersAndResolutionsFromTheDriver) {
  FakeDriver driver;
  driver.paperNames = {std::string(64, 'p'), "A4"};
  driver.papers = {300, 9};
  driver.sizes = {{1000, 2000}, {2100, 2970}};
  driver.resolutions = {600, 1200, 300, 300};
  driver.counts = {{platform::DC_PAPERNAMES, 2}, {platform::DC_PAPERS, 2}, {platform::DC_PAPERSIZE, 2},
                   {platform::DC_ENUMRESOLUTIONS, 2}};
  CQVPaperInfoList papers;
  ASSERT_TRUE(driver.GetPapers(papers, "P", "port"));
  ASSERT_EQ(papers.GetSize(), 2);
  EXPECT_EQ(papers.GetAt(0).name, std::string(64, 'p'));
  EXPECT_EQ(papers.GetAt(1).id, 9);
  EXPECT_EQ(papers.GetAt(1).height, 2970);
  EXPECT_FALSE(papers.GetAt(1).HasPrintableArea());
  EXPECT_THROW(papers.GetAt(2), std::out_of_range);

  CResolutionList resolutions;
  ASSERT_TRUE(driver.GetResolutions(resolutions, "P", "port"));
  // The resolution count counts pairs: two pairs are read from four values.
  EXPECT_EQ(resolutions, (CResolutionList{{600, 1200}, {300, 300}}));

  driver.counts[platform::DC_PAPERS] = 2000000;
  CQVPaperInfoList none;
  EXPECT_FALSE(driver.GetPapers(none, "P", "port"));
  EXPECT_EQ(none.GetSize(), 0);
  // A paper count of 3 against two names and two sizes is rejected, as is the oversized count.
  driver.counts[platform::DC_PAPERS] = 3;
  EXPECT_FALSE(driver.GetPapers(none, "P", "port"));
  EXPECT_EQ(none.GetSize(), 0);
}

namespace {

// An entry whose printer offers every finishing group.
const std::vector<std::string> kAllCaps = {"12,83F", "22,3",  "10,1", "60,2", "70,2", "32,1",
                                           "20,0",   "42,32", "11,2D", "52,1", "30,1", "62,A",
                                           "72,14",  "82,A",  "92,F", "40,1", "A2,3", "50,1"};

std::vector<std::string> CapsOf(const PropsRequest& request) {
  CAdvMemFile full;
  // A full entry whose capability section is kAllCaps. After filtering, only that section is
  // returned, or "<broken>" when the output does not split into six sections.
  Fill(full, MakeEntry(1, {{"1,T"}, {"9,2100,2970,A4"}, {"600"}, {"c", "l"}, {"2", "2,-1,1,24,1,1"}, kAllCaps}));
  CAdvMemFile out;
  EXPECT_TRUE(CPrinterProperty::CopyFiltered(full, out, request));
  const std::vector<Section> sections = Sections(Bytes(out));
  return sections.size() == 6 ? sections[5] : std::vector<std::string>{"<broken>"};
}

}  // namespace

TEST(PropertyFilterTest, CapabilityGroupsFollowTheirRequestBytes) {
  struct Case {
    const char* what;
    std::vector<int> bytes;
    std::vector<std::string> caps;
  };
  // The "12" item is rewritten for each selection, and only the items of the selected groups stay.
  // Bytes 1 and 2 alone leave the capability section empty.
  const Case cases[] = {
      {"all groups", {3, 4, 5, 6, 7, 8}, kAllCaps},
      {"punch only", {5}, {"12,804", "22,3", "10,1", "60,2", "70,2"}},
      {"all but punch: the hole counts stay",
       {3, 4, 6, 7, 8},
       {"12,83B", "60,2", "70,2", "32,1", "20,0", "42,32", "11,2D", "52,1", "30,1", "62,A", "72,14", "82,A", "92,F",
        "40,1", "A2,3", "50,1"}},
      {"secure print only", {4}, {"12,801", "60,2", "70,2"}},
      {"no capability byte", {1, 2}, {}},
  };
  for (const Case& c : cases) {
    PropsRequest request;
    for (int b : c.bytes) request[b] = 1;
    EXPECT_EQ(CapsOf(request), c.caps) << c.what;
  }
}

TEST(PropertyFilterTest, DamagedOrShortEntries) {
  PropsRequest request = PropsRequest::Full();
  request.EmptyProps = 1;  // not a full request: trays, papers and resolutions go empty
  CAdvMemFile out;
  CAdvMemFile entry;
  // An empty entry and a five-byte one are refused outright.
  EXPECT_FALSE(CPrinterProperty::CopyFiltered(entry, out, request));
  Fill(entry, "short");
  EXPECT_FALSE(CPrinterProperty::CopyFiltered(entry, out, request));

  // An entry that ends after its comment section: the missing sections are sent empty.
  const std::string full = MakeEntry(4, {{"1,T"}, {}, {"300"}, {"c", "l"}, {"2", "x"}, {"12,0"}});
  // The cut point is the length of the same entry built with only its first four sections, so the
  // copy ends right after the comment section.
  const std::string cut = full.substr(0, MakeEntry(4, {{"1,T"}, {}, {"300"}, {"c", "l"}}).size());
  Fill(entry, cut);
  ASSERT_TRUE(CPrinterProperty::CopyFiltered(entry, out, request));
  EXPECT_EQ(Bytes(out), MakeEntry(4, {{}, {}, {}, {"c", "l"}, {}, {}}));

  // Capabilities without "AvailableCapabilities", or damaged: sent as an empty section.
  for (const Section& caps : {Section{"22,3"}, Section{"12"}, Section{"12,1", "12,2"}}) {
    Fill(entry, MakeEntry(4, {{}, {}, {}, {"c", "l"}, {"2", "x"}, caps}));
    ASSERT_TRUE(CPrinterProperty::CopyFiltered(entry, out, request));
    EXPECT_EQ(Bytes(out), MakeEntry(4, {{}, {}, {}, {"c", "l"}, {"2", "x"}, {}})) << caps[0];
  }
}

// Each way the capabilities of a stored entry can be unusable is logged with the parameter set's
// own reason, the section then going out empty.
TEST(PropertyFilterTest, UnusableCapabilitiesAreLoggedWithTheirReason) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  struct Case {
    Section caps;
    const char* reason;
  };
  // Each reason must appear word for word after the fixed log prefix built below.
  const Case cases[] = {
      {{"22,3"}, "Specified parameter not found in parameter set."},
      {{"12"}, "parameter value in set NOT found."},
      {{"12,1", "12,2"}, "CPrinterCapabilities_Bitmasks did not validate."},
      {{"12,1", "100,1"}, "Specified tag value exceeds maximum."},
  };
  PropsRequest request = PropsRequest::Full();
  request.EmptyProps = 1;
  for (const Case& c : cases) {
    CAdvMemFile entry;
    CAdvMemFile out;
    Fill(entry, MakeEntry(4, {{}, {}, {}, {}, {}, c.caps}));
    ASSERT_TRUE(CPrinterProperty::CopyFiltered(entry, out, request));
    EXPECT_EQ(Bytes(out), MakeEntry(4, {{}, {}, {}, {}, {}, {}})) << c.reason;
    const std::vector<std::string> texts = log.Texts();
    const std::string expected = std::string("PrinterProperty: [ERROR] exception in GetClearCapabilitiesString: ") + c.reason;
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
}

TEST(AdvMemFileTest, CopyFromIsDeepAndStartsAtZero) {
  CAdvMemFile source;
  source.Write("abcdef", 6);
  CAdvMemFile copy;
  copy.Write("zz", 2);
  copy.CopyFrom(source);
  EXPECT_EQ(Bytes(copy), "abcdef");
  EXPECT_EQ(copy.Seek(0, CAdvMemFile::current), 0u);
  // The copy keeps its bytes after the source is closed. Copying a closed source then leaves the
  // copy empty at position zero, with the earlier "zz" and "abcdef" gone.
  source.Close();
  EXPECT_EQ(Bytes(copy), "abcdef");
  copy.CopyFrom(source);
  EXPECT_EQ(copy.GetLength(), 0u);
  EXPECT_EQ(copy.Seek(0, CAdvMemFile::end), 0u);
}

TEST(PropsRequestTest, FullRequests) {
  struct Case {
    BYTE bytes[10];
    BOOL full;
  };
  const Case cases[] = {
      {{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}, TRUE},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, FALSE},  // empty props: trays, papers, resolutions go empty
      {{0, 1, 1, 1, 1, 0, 1, 1, 1, 0}, FALSE},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, TRUE},  // the zipped PPD is never filtered
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, TRUE},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, FALSE},
  };
  for (const Case& c : cases) {
    PropsRequest request;
    for (int i = 0; i < 10; ++i) request[i] = c.bytes[i];
    // Byte 9 is the ZippedPpd field.
    EXPECT_EQ(request.ZippedPpd, c.bytes[9]);
    // A request is full when bytes 1 to 8 are all set and byte 0 is clear, or whenever byte 9 is
    // set, whatever the rest holds.
    EXPECT_EQ(CPrinterList::IsFullPropsRequest(request), c.full);
  }
}

TEST(PropertyEntryTest, ExtendedRendererIsAnnouncedInTheCapabilities) {
  struct Case {
    BOOL extended;
    std::vector<std::string> caps;
  };
  for (const Case& c : {Case{TRUE, {"12,800"}}, Case{FALSE, {"12,0"}}}) {
    // The flag is static and outlives this test; the loop leaves it FALSE.
    CPrinterProperty::SetRendererExtended(c.extended);
    CPrinterProperty property;
    ASSERT_TRUE(property.GetAdvancedCapabilities("P"));
    ASSERT_TRUE(property.WriteAdvancedCaps("P"));
    // The caps written alone lack the twelve leading bytes that the other entries here begin with,
    // so zeros are put in front before Sections splits them.
    EXPECT_EQ(Sections(std::string(12, '\0') + Bytes(property.GetEntry())), (std::vector<Section>{c.caps}));
  }
}
