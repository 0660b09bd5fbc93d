#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/shell/desktop/QtMessageBox.h"
#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/dialogs/AboutDlg.h"
#include "app/ui/dialogs/PrinterClassDlg.h"
#include "support/ScreenshotTestSupport.h"
#include "support/SheetWidgetTestSupport.h"

namespace fs = std::filesystem;
using namespace sheettest;
using shottest::ScreenshotDir;

namespace {

const char* kRunVariable = "QV_SCREENSHOT_RUN";
const char* kManifest = "manifest.txt";

// Shows `window`, waits until the X server shows it, and saves what the screen shows of it.
void Shoot(QWidget* window, const std::string& name, std::ofstream& manifest) {
  window->show();
  window->raise();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << name;
  QTest::qWait(150);
  shottest::Save(window->screen()->grabWindow(window->winId()), window->size() * window->devicePixelRatio(), name,
                 manifest);
}

}  // namespace

// Run under Xvfb by ScreenshotTest: every page of each program's sheet, the class dialog, the
// About box and a message box, as the X server shows them.
TEST(ScreenshotRun, AllWindows) {
  if (std::getenv(kRunVariable) == nullptr) {
    GTEST_SKIP() << "runs only under Xvfb, started by ScreenshotTest";
  }
  fs::create_directories(ScreenshotDir());
  std::ofstream manifest(ScreenshotDir() / kManifest);
  const std::pair<const char*, SheetVariant> builds[] = {
      {"service-config", ServiceConfig()},
      {"service-gui", {UiBuild::Service, true, false, "192.0.2.7"}},
      {"desktop", Desktop()},
      {"library", Library()},
  };
  for (const auto& [build, variant] : builds) {
    SheetScenario s(variant);
    s.t.config.values.m_ConnInfo.m_nConnMode = MODE_CONNSVC;
    CParameterProps& sheet = s.Open();
    sheet.resize(sheet.sizeHint().expandedTo(QSize(520, 440)));
    QTabWidget* tabs = Control<QTabWidget>(&sheet, "12320");
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      const std::string page = tabs->tabText(i).replace(' ', '-').toStdString();
      Shoot(&sheet, std::string(build) + "-" + std::to_string(i) + "-" + page, manifest);
    }
  }
  SheetScenario s(Desktop());
  CSheetClasses classes(s.t.config.values.m_lstPrinterClasses);
  CPrinterClassDlg classDialog("Office printer on the second floor, east wing", "PS", classes, s.t.boxes);
  Shoot(&classDialog, "class-dialog", manifest);
  CAboutDlg about("Quorvane Client 9.4.0.0");
  Shoot(&about, "about", manifest);
  // The box as the programs show it, with the caption the main window gives a box without one.
  std::unique_ptr<QMessageBox> box = MakeQtMessageBox("Could not refresh printer list.", "Quorvane Client", MB_OK | MB_ICONERROR);
  Shoot(box.get(), "box", manifest);
}

// The screenshots: each file has the size of its window and is not blank.
TEST(ScreenshotTest, UnderXvfb) {
  if (std::getenv(kRunVariable) != nullptr) {
    GTEST_SKIP() << "the run under Xvfb itself";
  }
  if (!qvtest::XvfbDisplay::Available()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  // Only this run's files go: other programs leave their screenshots in the same directory.
  fs::remove(ScreenshotDir() / kManifest);
  ASSERT_EQ(shottest::RunUnderXvfb(kRunVariable, "ScreenshotRun.AllWindows", "", "screenshots.log"), 0)
      << "see " << QV_BINARY_DIR << "/screenshots.log";
  // Four pages in three builds, three in the library, the class dialog, the About box, a box.
  EXPECT_EQ(shottest::CheckScreenshots(kManifest), 4 * 3 + 3 + 3);
}
