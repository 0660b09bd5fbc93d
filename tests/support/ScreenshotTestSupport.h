// Screenshots in tests: the test program runs itself again under Xvfb (a test that only runs
// there saves what the X server shows into build/screenshots/ and lists each file with its
// window's size in a manifest); the outer test then checks every listed file.
//
//   TEST(FooRun, Windows) {            // under Xvfb
//     if (!std::getenv("QV_FOO_RUN")) GTEST_SKIP() << "runs only under Xvfb";
//     std::ofstream manifest(shottest::ScreenshotDir() / "foo-manifest.txt");
//     shottest::Save(window->screen()->grabWindow(window->winId()), window->size(), "foo", manifest);
//   }
//   TEST(Foo, UnderXvfb) {
//     ASSERT_EQ(shottest::RunUnderXvfb("QV_FOO_RUN", "FooRun.*", "", "foo.log"), 0);
//     EXPECT_EQ(shottest::CheckScreenshots("foo-manifest.txt"), 1);
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QPixmap>
#include <QSet>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/XvfbTestSupport.h"

namespace shottest {

namespace fs = std::filesystem;

inline fs::path ScreenshotDir() { return fs::path(QV_BINARY_DIR) / "screenshots"; }

inline bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && fs::exists(fs::path(dir) / program)) return true;
  }
  return false;
}

// Saves `shot` as `name`.png and lists it in `manifest` with `size` (device pixels).
inline void Save(const QPixmap& shot, const QSize& size, const std::string& name, std::ofstream& manifest) {
  ASSERT_FALSE(shot.isNull()) << name;
  const fs::path file = ScreenshotDir() / (name + ".png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
  manifest << name << " " << size.width() << " " << size.height() << "\n";
}

// Runs this test program with `filter` under Xvfb, with `runVariable`=1 and on the X platform;
// `prelude` (shell commands) runs first on that display. Its output goes to `logName` in the
// build directory. The exit status of the run.
inline int RunUnderXvfb(const std::string& runVariable, const std::string& filter, const std::string& prelude,
                        const std::string& logName) {
  fs::create_directories(ScreenshotDir());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Qt on X uses the session bus library, whose one buffer for the process counts as a leak.
  const std::string suppressions = std::string(QV_TEST_SOURCE_DIR) + "/support/qt-xcb-lsan.supp";
  const std::string program = "'" + self.string() + "' --gtest_filter=" + filter;
  const std::string inner = prelude.empty() ? program : prelude + " exec " + program;
  // A server of its own on the display it picks itself, so that runs of other tests at the same
  // time cannot take the same display.
  const fs::path serverDir = fs::path(QV_BINARY_DIR) / (logName + ".xvfb");
  fs::create_directories(serverDir);
  qvtest::XvfbDisplay display;
  if (!display.Start(serverDir, "1280x1024x24")) return -1;
  const std::string command = "env " + runVariable + "=1 QV_UI_PLATFORM=xcb LSAN_OPTIONS=suppressions='" +
                              suppressions + "' sh -c \"" + inner + "\" > '" +
                              (fs::path(QV_BINARY_DIR) / logName).string() + "' 2>&1";
  return std::system(command.c_str());
}

// Checks the screenshots listed in `manifestName`: each file has its window's size and is not
// blank. The number of screenshots.
inline int CheckScreenshots(const std::string& manifestName) {
  std::ifstream manifest(ScreenshotDir() / manifestName);
  std::string name;
  int width = 0;
  int height = 0;
  int count = 0;
  while (manifest >> name >> width >> height) {
    SCOPED_TRACE(name);
    ++count;
    const QImage image(QString::fromStdString((ScreenshotDir() / (name + ".png")).string()));
    if (image.isNull()) {
      ADD_FAILURE() << "no image";
      continue;
    }
    EXPECT_EQ(image.size(), QSize(width, height));
    QSet<QRgb> colours;
    const int step = image.width() > 64 ? 3 : 1;
    for (int y = 0; y < image.height(); y += step) {
      for (int x = 0; x < image.width(); x += step) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8) << "blank";
  }
  return count;
}

}  // namespace shottest
