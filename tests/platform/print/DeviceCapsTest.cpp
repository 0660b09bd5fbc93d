#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "platform/print/DeviceCaps.h"

using namespace platform;

namespace {

std::string Fixture(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

template <typename T>
T At(const DEVMODEW& dm, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&dm) + offset, sizeof value);
  return value;
}

}  // namespace

TEST(DeviceCapsTest, ReadsPapersBinsResolutionsDuplexAndColourFromThePpd) {
  PrinterCaps caps;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-color.ppd"), caps));
  struct Paper {
    std::int16_t id;
    const char* name;
    LONG width, height;
  };
  const Paper papers[] = {{DMPAPER_LETTER, "US Letter", 2159, 2794},
                          {DMPAPER_A4, "A4", 2100, 2970},
                          {DMPAPER_A5, "A5", 1480, 2100},
                          {43, "Postcard", 1000, 1480}};
  ASSERT_EQ(caps.papers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(caps.papers[i].id, papers[i].id);
    EXPECT_EQ(caps.papers[i].name, papers[i].name);
    EXPECT_EQ(caps.papers[i].width, papers[i].width);
    EXPECT_EQ(caps.papers[i].height, papers[i].height);
  }
  EXPECT_EQ(caps.defaultPaper, 1);

  const std::int16_t bins[] = {DMBIN_AUTO, DMBIN_UPPER, DMBIN_LOWER, DMBIN_MANUAL};
  ASSERT_EQ(caps.bins.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(caps.bins[i].id, bins[i]);
  }
  EXPECT_GE(caps.bins[4].id, DMBIN_USER);
  EXPECT_EQ(caps.bins[4].name, "Photo Tray");
  EXPECT_EQ(caps.defaultBin, 1);

  EXPECT_EQ(caps.resolutions, (std::vector<std::pair<LONG, LONG>>{{300, 300}, {600, 600}, {600, 1200}}));
  EXPECT_EQ(caps.defaultResolution, (std::pair<LONG, LONG>{600, 1200}));
  EXPECT_TRUE(caps.duplex);
  EXPECT_EQ(caps.defaultDuplex, DMDUP_VERTICAL);
  EXPECT_TRUE(caps.colorDevice);
  EXPECT_TRUE(caps.defaultColor);

  // Private numbers depend on the names alone.
  PrinterCaps again;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-color.ppd"), again));
  EXPECT_EQ(again.bins[4].id, caps.bins[4].id);

  EXPECT_FALSE(ParsePpdCaps(Fixture("missing.ppd"), caps));
}

TEST(DeviceCapsTest, DefaultDevModeHasTheWireLayout) {
  PrinterCaps caps;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-color.ppd"), caps));
  DEVMODEW dm;
  BuildDefaultDevMode("Color Laser", caps, dm);
  EXPECT_EQ(At<char16_t>(dm, 0), u'C');
  EXPECT_EQ(At<WORD>(dm, 64), DM_SPECVERSION);
  EXPECT_EQ(At<WORD>(dm, 68), 220);
  EXPECT_EQ(At<WORD>(dm, 70), 0);
  const DWORD fields = At<DWORD>(dm, 72);
  for (DWORD bit : {DM_PAPERSIZE, DM_DEFAULTSOURCE, DM_PRINTQUALITY, DM_YRESOLUTION, DM_DUPLEX, DM_COLOR}) {
    EXPECT_TRUE(fields & bit) << bit;
  }
  EXPECT_EQ(At<std::int16_t>(dm, 78), DMPAPER_A4);
  EXPECT_EQ(At<std::int16_t>(dm, 80), 2970);
  EXPECT_EQ(At<std::int16_t>(dm, 82), 2100);
  EXPECT_EQ(At<std::int16_t>(dm, 88), DMBIN_UPPER);
  EXPECT_EQ(At<std::int16_t>(dm, 90), 600);
  EXPECT_EQ(At<std::int16_t>(dm, 92), DMCOLOR_COLOR);
  EXPECT_EQ(At<std::int16_t>(dm, 94), DMDUP_VERTICAL);
  EXPECT_EQ(At<std::int16_t>(dm, 96), 1200);
  EXPECT_EQ(At<char16_t>(dm, 102), u'A');

  PrinterCaps mono;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-mono.ppd"), mono));
  BuildDefaultDevMode("Mono", mono, dm);
  EXPECT_FALSE(dm.dmFields & (DM_COLOR | DM_DUPLEX | DM_DEFAULTSOURCE));
  EXPECT_EQ(dm.dmPrintQuality, 300);
}

TEST(DeviceCapsTest, DeviceContextMetricsFollowResolutionPaperAndColour) {
  PrinterCaps caps;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-color.ppd"), caps));
  DEVMODEW dm;
  BuildDefaultDevMode("Color Laser", caps, dm);
  struct Case {
    const char* what;
    std::int16_t paper;
    bool customSize;
    std::int16_t color;
    int logX, logY, offX, offY, horz, vert, numColors, bits;
  };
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
      in.dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    }
    HDC dc = CreatePrinterDC("Color Laser", caps, &in);
    ASSERT_NE(dc, nullptr) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), c.logX) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), c.logY) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETX), c.offX) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PHYSICALOFFSETY), c.offY) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), c.horz) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, VERTRES), c.vert) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), c.numColors) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), c.bits) << c.what;
    EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1) << c.what;
    DeleteDC(dc);
  }
  DEVMODEW unknown = dm;
  unknown.dmFields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
  unknown.dmPaperSize = 12345;
  EXPECT_EQ(CreatePrinterDC("Color Laser", caps, &unknown), nullptr);
}

TEST(DeviceCapsTest, QueriesWriteOnlyWhatTheCallersBufferHolds) {
  PrinterCaps caps;
  ASSERT_TRUE(ParsePpdCaps(Fixture("qvtest-color.ppd"), caps));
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
    EXPECT_EQ(DeviceCapabilities(caps, c.capability, nullptr, 0), c.count) << c.capability;
    // One item too few: nothing written, the caller told why.
    std::vector<unsigned char> buffer(c.count * c.itemBytes + 16, 0xAB);
    SetLastPrinterError(0);
    EXPECT_EQ(DeviceCapabilities(caps, c.capability, buffer.data(), c.count - 1), -1) << c.capability;
    EXPECT_EQ(GetLastPrinterError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << c.capability;
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB), static_cast<long>(buffer.size())) << c.capability;
    // Exactly enough: the items, and not a byte beyond them.
    EXPECT_EQ(DeviceCapabilities(caps, c.capability, buffer.data(), c.count), c.count) << c.capability;
    EXPECT_TRUE(std::all_of(buffer.begin() + c.count * c.itemBytes, buffer.end(), [](unsigned char b) { return b == 0xAB; }))
        << c.capability;
  }
}
