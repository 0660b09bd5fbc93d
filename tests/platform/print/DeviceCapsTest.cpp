/*
 * Checks the device-capability layer against printers on the private scheduler that carry the
 * fixture PPDs. It covers DeviceCapabilities queries for papers, bins, resolutions, duplex and
 * colour; the default DEVMODEW from GetDocumentProperties and its byte layout; device-context
 * metrics from CreatePrinterDC; and how far a query may write into the caller's buffer. Items and
 * Names ask DeviceCapabilities twice, once with a null buffer for the count and once to fill. The
 * fixture's SetUp adds the three printers once per process before any test reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "platform/print/DeviceCaps.h"
#include "support/PrivateCupsTestSupport.h"

using namespace platform;

namespace {

std::string Fixture(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

template <typename T>
T At(const DEVMODEW& dm, std::size_t offset) {
  // memcpy reads the value at any byte offset without alignment or aliasing concerns.
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&dm) + offset, sizeof value);
  return value;
}

// The items of one query on the printer, `width` values of T each.
template <typename T>
std::vector<T> Items(const char* printer, WORD capability, std::size_t width = 1) {
  // With a null buffer the call returns only the item count; zero items or -1 on failure both give
  // an empty vector.
  const int count = DeviceCapabilities(printer, nullptr, capability, nullptr, 0, nullptr);
  if (count <= 0) return {};
  // Each item takes `width` values; DC_ENUMRESOLUTIONS with width 2 and 3 resolutions gives 6
  // LONGs, while the capacity passed stays the item count.
  std::vector<T> items(count * width);
  EXPECT_EQ(DeviceCapabilities(printer, nullptr, capability, items.data(), count, nullptr), count) << capability;
  return items;
}

// The names of a name query, one slot of `chars` characters each.
std::vector<std::string> Names(const char* printer, WORD capability, int chars) {
  // A name query returns fixed slots of `chars` char16_t each, so 4 papers give 4 *
  // kPaperNameChars units.
  const std::vector<char16_t> slots = Items<char16_t>(printer, capability, chars);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < slots.size(); at += chars) {
    std::string name;
    // A name ends at the first zero or at the slot's end, since a name filling its slot has no
    // terminator; narrowing each unit to char holds only for ASCII names such as the fixtures'.
    for (int i = 0; i < chars && slots[at + i] != 0; ++i) name += static_cast<char>(slots[at + i]);
    names.push_back(name);
  }
  return names;
}

// The printer's default device mode, its public part.
DEVMODEW Defaults(const char* printer) {
  std::vector<BYTE> bytes;
  DEVMODEW dm{};
  EXPECT_TRUE(GetDocumentProperties(printer, bytes)) << printer;
  // At most sizeof(DEVMODEW) bytes are copied; if the call fails, bytes is empty, nothing is
  // copied and dm stays zeroed.
  std::memcpy(&dm, bytes.data(), std::min(sizeof dm, bytes.size()));
  return dm;
}

// Printers on the private scheduler that carry the fixture PPDs.
class DeviceCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::PrivateCups* cups = qvtest::PrivateCups::Get();
    if (cups == nullptr) {
      // An error recorded while starting the private scheduler fails the test; without one, cupsd
      // is absent and the test is skipped.
      if (!qvtest::PrivateCups::Error().empty()) FAIL() << qvtest::PrivateCups::Error();
      GTEST_SKIP() << "cupsd is not installed";
    }
    // The static makes the three printers be added once for all tests in the process; && stops at
    // the first printer that cannot be added.
    static const bool added = cups->AddPrinter("Caps_Color", Fixture("qvtest-color.ppd")) &&
                              cups->AddPrinter("Caps_Color2", Fixture("qvtest-color.ppd")) &&
                              cups->AddPrinter("Caps_Mono", Fixture("qvtest-mono.ppd"));
    ASSERT_TRUE(added);
  }
};

}  // namespace

TEST_F(DeviceCapsTest, ReadsPapersBinsResolutionsDuplexAndColourFromThePpd) {
  struct Paper {
    std::int16_t id;
    const char* name;
    LONG width, height;
  };
  const Paper papers[] = {{DMPAPER_LETTER, "US Letter", 2159, 2794},
                          {DMPAPER_A4, "A4", 2100, 2970},
                          {DMPAPER_A5, "A5", 1480, 2100},
                          {43, "Postcard", 1000, 1480}};
  const std::vector<WORD> ids = Items<WORD>("Caps_Color", DC_PAPERS);
  const std::vector<std::string> names = Names("Caps_Color", DC_PAPERNAMES, kPaperNameChars);
  const std::vector<POINT> sizes = Items<POINT>("Caps_Color", DC_PAPERSIZE);
  // The colour PPD offers exactly these four papers in this order, sizes in tenths of a
  // millimetre.
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_EQ(names.size(), 4u);
  ASSERT_EQ(sizes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ids[i], papers[i].id);
    EXPECT_EQ(names[i], papers[i].name);
    EXPECT_EQ(sizes[i].x, papers[i].width);
    EXPECT_EQ(sizes[i].y, papers[i].height);
  }

  const WORD bins[] = {DMBIN_AUTO, DMBIN_UPPER, DMBIN_LOWER, DMBIN_MANUAL};
  const std::vector<WORD> binIds = Items<WORD>("Caps_Color", DC_BINS);
  const std::vector<std::string> binNames = Names("Caps_Color", DC_BINNAMES, kBinNameChars);
  // Five bins: the four standard ones, then one private number at or above DMBIN_USER.
  ASSERT_EQ(binIds.size(), 5u);
  ASSERT_EQ(binNames.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(binIds[i], bins[i]);
  }
  EXPECT_GE(binIds[4], DMBIN_USER);
  EXPECT_EQ(binNames[4], "Photo Tray");

  // x,y pairs: 300 x 300, 600 x 600 and 600 x 1200 dpi.
  EXPECT_EQ(Items<LONG>("Caps_Color", DC_ENUMRESOLUTIONS, 2), (std::vector<LONG>{300, 300, 600, 600, 600, 1200}));
  EXPECT_EQ(DeviceCapabilities("Caps_Color", nullptr, DC_DUPLEX, nullptr, 0, nullptr), 1);
  EXPECT_EQ(DeviceCapabilities("Caps_Color", nullptr, DC_COLORDEVICE, nullptr, 0, nullptr), 1);
  EXPECT_EQ(DeviceCapabilities("Caps_Mono", nullptr, DC_DUPLEX, nullptr, 0, nullptr), 0);
  EXPECT_EQ(DeviceCapabilities("Caps_Mono", nullptr, DC_COLORDEVICE, nullptr, 0, nullptr), 0);

  // The defaults: A4, the upper tray, 600 x 1200 dpi, long-edge duplex, colour.
  const DEVMODEW dm = Defaults("Caps_Color");
  EXPECT_EQ(dm.dmPaperSize, DMPAPER_A4);
  EXPECT_EQ(dm.dmDefaultSource, DMBIN_UPPER);
  EXPECT_EQ(dm.dmPrintQuality, 600);
  EXPECT_EQ(dm.dmYResolution, 1200);
  EXPECT_EQ(dm.dmDuplex, DMDUP_VERTICAL);
  EXPECT_EQ(dm.dmColor, DMCOLOR_COLOR);

  // Private numbers depend on the names alone.
  EXPECT_EQ(Items<WORD>("Caps_Color2", DC_BINS), binIds);

  // Clearing the error first makes the nonzero check below reflect this failing call only.
  SetLastPrinterError(0);
  EXPECT_EQ(DeviceCapabilities("Caps_Missing", nullptr, DC_PAPERS, nullptr, 0, nullptr), -1);
  EXPECT_NE(GetLastPrinterError(), 0u);
}

TEST_F(DeviceCapsTest, DefaultDevModeHasTheWireLayout) {
  DEVMODEW dm = Defaults("Caps_Color");
  EXPECT_EQ(At<char16_t>(dm, 0), u'C');
  EXPECT_EQ(At<WORD>(dm, 64), DM_SPECVERSION);
  // The offsets follow DEVMODEW: a 32-character device name fills bytes 0 to 63, then the spec
  // version, the driver version, the size 220 at 68 and no driver extra at 70.
  EXPECT_EQ(At<WORD>(dm, 68), 220);
  EXPECT_EQ(At<WORD>(dm, 70), 0);
  const DWORD fields = At<DWORD>(dm, 72);
  for (DWORD bit : {DM_PAPERSIZE, DM_DEFAULTSOURCE, DM_PRINTQUALITY, DM_YRESOLUTION, DM_DUPLEX, DM_COLOR}) {
    EXPECT_TRUE(fields & bit) << bit;
  }
  // Paper number at 78, length 2970 and width 2100 at 80 and 82, then the source, quality, colour,
  // duplex and Y resolution, and the form name from 102.
  EXPECT_EQ(At<std::int16_t>(dm, 78), DMPAPER_A4);
  EXPECT_EQ(At<std::int16_t>(dm, 80), 2970);
  EXPECT_EQ(At<std::int16_t>(dm, 82), 2100);
  EXPECT_EQ(At<std::int16_t>(dm, 88), DMBIN_UPPER);
  EXPECT_EQ(At<std::int16_t>(dm, 90), 600);
  EXPECT_EQ(At<std::int16_t>(dm, 92), DMCOLOR_COLOR);
  EXPECT_EQ(At<std::int16_t>(dm, 94), DMDUP_VERTICAL);
  EXPECT_EQ(At<std::int16_t>(dm, 96), 1200);
  EXPECT_EQ(At<char16_t>(dm, 102), u'A');

  dm = Defaults("Caps_Mono");
  // The mono PPD offers no colour, duplex or input source, so those fields stay unset.
  EXPECT_FALSE(dm.dmFields & (DM_COLOR | DM_DUPLEX | DM_DEFAULTSOURCE));
  EXPECT_EQ(dm.dmPrintQuality, 300);
}

TEST_F(DeviceCapsTest, DeviceContextMetricsFollowResolutionPaperAndColour) {
  const DEVMODEW dm = Defaults("Caps_Color");
  struct Case {
    const char* what;
    std::int16_t paper;
    bool customSize;
    std::int16_t color;
    int logX, logY, offX, offY, horz, vert, numColors, bits;
  };
  // A4 traced: offX = 18/72 * 600 = 150, offY = (842 - 806)/72 * 1200 = 600, horz = (577 - 18)/72
  // * 600 = 4658, vert = (806 - 36)/72 * 1200 = 12833. For the custom case, 210 mm and 297 mm give
  // 4961 and 14031.
  const Case cases[] = {
      // A4, imageable 18 36 577 806 points, at 600 x 1200 dpi
      {"A4", DMPAPER_A4, false, DMCOLOR_COLOR, 600, 1200, 150, 600, 4658, 12833, -1, 24},
      {"A5 mono", DMPAPER_A5, false, DMCOLOR_MONOCHROME, 600, 1200, 100, 200, 3300, 9517, 2, 1},
      // An explicit length and width win over the paper number: the whole sheet, no margins.
      {"custom", DMPAPER_A4, true, DMCOLOR_COLOR, 600, 1200, 0, 0, 4961, 14031, -1, 24},
  };
  for (const Case& c : cases) {
    DEVMODEW in = dm;
    in.dmPaperSize = c.paper;
    in.dmColor = c.color;
    if (!c.customSize) {
      // Clearing the length and width bits lets the paper number choose the sheet; the custom case
      // keeps the defaults' explicit A4 size, which wins.
      in.dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    }
    HDC dc = CreatePrinterDC("Caps_Color", &in);
    ASSERT_NE(dc, nullptr) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), c.logX) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), c.logY) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), c.offX) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETY), c.offY) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), c.horz) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, VERTRES), c.vert) << c.what;
    // Colour reports -1 colours at 24 bits; monochrome reports 2 colours at 1 bit.
    EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), c.numColors) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), c.bits) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1) << c.what;
    DeleteDC(dc);
  }
  DEVMODEW unknown = dm;
  unknown.dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
  unknown.dmPaperSize = 12345;
  // A paper number the PPD does not list fails the context, and the error text names both the
  // printer and the number.
  EXPECT_EQ(CreatePrinterDC("Caps_Color", &unknown), nullptr);
  EXPECT_EQ(LastPrinterErrorText(), "no such paper: 'Caps_Color' has no paper number 12345");
  EXPECT_EQ(CreatePrinterDC("Caps_Missing", &dm), nullptr);
  // The scheduler's answer, with its code.
  const std::string missing = LastPrinterErrorText();
  // rfind at position 0 tests that the text starts with the scheduler prefix.
  EXPECT_EQ(missing.rfind("IPP status 0x0406: the CUPS scheduler ", 0), 0u) << missing;
  EXPECT_NE(missing.find(" answered: The printer or class does not exist (IPP status 0x0406 client-error-not-found)"),
            std::string::npos)
      << missing;
}

TEST_F(DeviceCapsTest, QueriesWriteOnlyWhatTheCallersBufferHolds) {
  struct Case {
    WORD capability;
    std::size_t itemBytes;
    int count;
  };
  const Case cases[] = {
      {DC_PAPERS, sizeof(WORD), 4},
      {DC_PAPERNAMES, kPaperNameChars * sizeof(char16_t), 4},
      {DC_PAPERSIZE, sizeof(POINT), 4},
      {DC_BINS, sizeof(WORD), 5},
      {DC_BINNAMES, kBinNameChars * sizeof(char16_t), 5},
      {DC_ENUMRESOLUTIONS, 2 * sizeof(LONG), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceCapabilities("Caps_Color", nullptr, c.capability, nullptr, 0, nullptr), c.count) << c.capability;
    // One item too few: nothing written, the caller told why.
    std::vector<unsigned char> buffer(c.count * c.itemBytes + 16, 0xAB);
    SetLastPrinterError(0);
    // A capacity one item short fails with -1 and ERROR_INSUFFICIENT_BUFFER and writes no byte at
    // all.
    EXPECT_EQ(DeviceCapabilities("Caps_Color", nullptr, c.capability, buffer.data(), c.count - 1, nullptr), -1)
        << c.capability;
    EXPECT_EQ(GetLastPrinterError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << c.capability;
    EXPECT_EQ(LastPrinterErrorText(), "too small a buffer: room for " + std::to_string(c.count - 1) + " items, " +
                                          std::to_string(c.count) + " needed")
        << c.capability;
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), static_cast<long>(buffer.size())) << c.capability;
    // Exactly enough: the items, and not a byte beyond them.
    EXPECT_EQ(DeviceCapabilities("Caps_Color", nullptr, c.capability, buffer.data(), c.count, nullptr), c.count)
        << c.capability;
    // The bytes after count * itemBytes must stay 0xAB: no terminator or extra item is written
    // past the last item.
    EXPECT_TRUE(std::all_of(buffer.begin() + c.count * c.itemBytes, buffer.end(), [](unsigned char b) { return b == 0xAB; }))
        << c.capability;
  }
}
