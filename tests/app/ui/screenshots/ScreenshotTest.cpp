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

#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/dialogs/AboutDlg.h"
#include "app/ui/dialogs/MessageBoxes.h"
#include "app/ui/dialogs/PrinterClassDlg.h"
#include "support/SheetWidgetTestSupport.h"

namespace fs = std::filesystem;
using namespace sheettest;

namespace {

const char* kRunVariable = "QV_SCREENSHOT_RUN";
const char* kManifest = "manifest.txt";

fs::path ScreenshotDir() { return fs::path(QV_BINARY_DIR) / "screenshots"; }

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && fs::exists(fs::path(dir) / program)) return true;
  }
  return false;
}

// Shows `window`, waits until the X server shows it, and saves what the screen shows of it.
void Shoot(QWidget* window, const std::string& name, std::ofstream& manifest) {
  window->show();
  window->raise();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << name;
  QTest::qWait(150);
  const QPixmap shot = window->screen()->grabWindow(window->winId());
  ASSERT_FALSE(shot.isNull()) << name;
  const fs::path file = ScreenshotDir() / (name + ".png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
  const QSize size = window->size() * window->devicePixelRatio();
  manifest << name << " " << size.width() << " " << size.height() << "\n";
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
  std::unique_ptr<QMessageBox> box = BuildMessageBox("Could not refresh printer list.", nullptr, MB_OK | MB_ICONERROR);
  Shoot(box.get(), "box", manifest);
}

// The screenshots: each file has the size of its window and is not blank.
TEST(ScreenshotTest, UnderXvfb) {
  if (std::getenv(kRunVariable) != nullptr) {
    GTEST_SKIP() << "the run under Xvfb itself";
  }
  if (!OnPath("xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  fs::remove_all(ScreenshotDir());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Qt on X uses the session bus library, whose one buffer for the process counts as a leak.
  const std::string suppressions = std::string(QV_TEST_SOURCE_DIR) + "/support/qt-xcb-lsan.supp";
  const std::string command = std::string("env ") + kRunVariable + "=1 QV_UI_PLATFORM=xcb LSAN_OPTIONS=suppressions='" +
                              suppressions + "' xvfb-run -a -s '-screen 0 1280x1024x24' '" +
                              self.string() + "' --gtest_filter=ScreenshotRun.AllWindows > '" +
                              (fs::path(QV_BINARY_DIR) / "screenshots.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "see " << QV_BINARY_DIR << "/screenshots.log";

  std::ifstream manifest(ScreenshotDir() / kManifest);
  std::string name;
  int width = 0;
  int height = 0;
  int count = 0;
  while (manifest >> name >> width >> height) {
    SCOPED_TRACE(name);
    ++count;
    const QImage image(QString::fromStdString((ScreenshotDir() / (name + ".png")).string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(width, height));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8) << "blank";
  }
  // Four pages in three builds, three in the library, the class dialog, the About box, a box.
  EXPECT_EQ(count, 4 * 3 + 3 + 3);
}
