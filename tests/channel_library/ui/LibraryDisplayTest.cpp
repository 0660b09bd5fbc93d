#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/core/QuorWnd.h"
#include "app/core/UserInterface.h"
#include "app/ui/sheet/Assignment.h"
#include "channel_library/host/ChannelLibrary.h"
#include "platform/loop/MessageLoop.h"
#include "support/ChannelHostTestSupport.h"
#include "support/LibraryUiTestSupport.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ScreenshotTestSupport.h"

namespace fs = std::filesystem;

namespace {

using libtest::Answers;
using libtest::TopLevel;

const char* kRunVariable = "QV_LIBRARY_DISPLAY_RUN";

// The library on a display (Xvfb, started by LibraryDisplayTest): its sheet and boxes are shown.
class LibraryDisplayRun : public qvtest::ChannelHostTest {
 protected:
  void SetUp() override {
    if (std::getenv(kRunVariable) == nullptr) GTEST_SKIP() << "runs only under Xvfb, started by LibraryDisplayTest";
    ChannelHostTest::SetUp();
    EnableDebugLog();
    // The library logs in this process, whose logger has read the switches of an earlier test.
    qvtest::LogCapture::ReadSwitchesAgain();
  }
  void TearDown() override {
    lib.Finalize();
    if (std::getenv(kRunVariable) != nullptr) ChannelHostTest::TearDown();
  }

  // Runs `task` on the toolkit's thread (where the application object lives) until it gives true;
  // false when it does not within 20 s.
  static bool OnToolkitThread(const std::function<bool()>& task) {
    for (int i = 0; i < 400; ++i) {
      bool done = false;
      if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [&] { done = task(); }, Qt::BlockingQueuedConnection);
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  CChannelLibrary lib;
};

// The settings entry with an empty command line shows the library's sheet in its caller and
// returns once it is closed; the library starts afterwards.
TEST_F(LibraryDisplayRun, SettingsEntryShowsTheSheetInTheCaller) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  std::thread caller([this] { lib.Setup(std::u16string()); });
  int pages = 0;
  QString title;
  const bool shown = OnToolkitThread([&] {
    QWidget* sheet = TopLevel("CParameterProps");
    if (sheet == nullptr) return false;
    pages = sheet->findChild<QTabWidget*>("12320")->count();
    title = sheet->windowTitle();
    sheet->findChild<QPushButton*>("2")->click();
    return true;
  });
  caller.join();
  ASSERT_TRUE(shown);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(title, "Quorvane Client Manager");
  ASSERT_TRUE(lib.Initialize(1));
  EXPECT_TRUE(Answers(lib));
}

// A box on the library thread ("Operation is not allowed." for a close of the hidden window) waits
// for the user while the connections go on being served; the library runs on after it.
TEST_F(LibraryDisplayRun, OpenBoxKeepsTheLibraryServing) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.Initialize(1));
  ASSERT_TRUE(lib.PostToMainWnd(WM_SYSCOMMAND, SC_CLOSE, 0));
  QString text;
  ASSERT_TRUE(OnToolkitThread([&] {
    QWidget* box = TopLevel("box");
    if (box != nullptr) text = static_cast<QMessageBox*>(box)->text();
    return box != nullptr;
  }));
  EXPECT_EQ(text, "Operation is not allowed.");
  EXPECT_TRUE(Answers(lib));
  ASSERT_TRUE(OnToolkitThread([] {
    QWidget* box = TopLevel("box");
    if (box == nullptr) return false;
    box->findChild<QPushButton*>("1")->click();
    return true;
  }));
  EXPECT_TRUE(OnToolkitThread([] { return TopLevel("box") == nullptr; }));
  EXPECT_EQ(lib.GetState(), 1);
  EXPECT_TRUE(Answers(lib));
}

// The scheduler does not answer (stopped with SIGSTOP). "&Reload" of the sheet that the settings
// entry shows in its caller, and "&Reload Printers" of the library a host started, wait for it on
// a thread of their own: the sheet's thread and a connection are answered meanwhile, the same
// command given again starts no second reload, and once the reload has given up a box says that
// the list could not be refreshed.
TEST_F(LibraryDisplayRun, ReloadWhileTheSchedulerHangsSaysAfterwardsThatItFailed) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(cups->AddPrinter("VC_Hang"));
  qvtest::FrozenScheduler scheduler(*cups);
  const std::string gaveUp = "Initializing system printer enumerator failed.";
  // Waits for the box, and answers it; its text.
  const auto answerBox = [] {
    QString text;
    OnToolkitThread([&] {
      QWidget* box = TopLevel("box");
      if (box == nullptr) return false;
      text = static_cast<QMessageBox*>(box)->text();
      box->findChild<QPushButton*>("1")->click();
      return true;
    });
    return text.toStdString();
  };
  const auto reloadTwice = [&](const std::function<void()>& reload) {
    const int reloads = CountLogLines("Initializing printer list...");
    const int failures = CountLogLines(gaveUp);
    ASSERT_TRUE(scheduler.Freeze());
    reload();
    reload();
    // Answered while the reload still waits for the scheduler.
    EXPECT_TRUE(OnToolkitThread([] { return TopLevel("box") == nullptr; }));
    EXPECT_EQ(CountLogLines(gaveUp), failures) << "the reload held up the library's thread";
    EXPECT_EQ(answerBox(), "Could not refresh printer list.") << DebugLog();
    EXPECT_EQ(CountLogLines(gaveUp), failures + 1) << DebugLog();
    scheduler.Thaw();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(OnToolkitThread([] { return TopLevel("box") == nullptr; }));
    EXPECT_EQ(CountLogLines("Initializing printer list...") - reloads, 1) << DebugLog();
  };

  std::thread caller([this] { lib.Setup(std::u16string()); });
  ASSERT_TRUE(OnToolkitThread([] { return TopLevel("CParameterProps") != nullptr; }));
  reloadTwice([] {
    OnToolkitThread([] {
      auto* page = dynamic_cast<CAssignment*>(TopLevel("CParameterProps")->findChild<QWidget*>("137"));
      if (page != nullptr) page->OnReload();
      return true;
    });
  });
  EXPECT_TRUE(OnToolkitThread([] {
    TopLevel("CParameterProps")->findChild<QPushButton*>("2")->click();
    return true;
  }));
  caller.join();

  ASSERT_TRUE(lib.Initialize(1));
  reloadTwice([this] {
    ASSERT_TRUE(lib.PostToMainWnd(WM_COMMAND, ID_TRAY_RELOAD, 0));
    // A connection is answered meanwhile.
    EXPECT_TRUE(Answers(lib));
  });
}

// The settings entry (qvcsetup's) started while the scheduler does not answer (stopped with
// SIGSTOP): the printers are read off the toolkit's thread, which answers meanwhile (it waited
// 5 s); then a box names the scheduler and what happened, and the entry returns with the print
// system's error instead of the one for a missing display.
TEST_F(LibraryDisplayRun, SettingsEntryWhileTheSchedulerHangsSaysWhy) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(cups->AddPrinter("VC_Start"));
  const std::string gaveUp = "Initializing system printer enumerator failed.";
  const int reads = CountLogLines("Initializing printer list...");
  const int failures = CountLogLines(gaveUp);
  const std::string opened = "Opening the settings at page 0";
  const int opens = CountLogLines(opened);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  DWORD error = 0;
  std::thread caller([&] {
    lib.Setup(std::u16string());
    error = GetChannelLastError();
  });
  for (int i = 0; i < 400 && CountLogLines("Initializing printer list...") == reads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(OnToolkitThread([] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << DebugLog();
  EXPECT_EQ(CountLogLines(gaveUp), failures) << "the toolkit's thread waited for the scheduler";
  QString text;
  EXPECT_TRUE(OnToolkitThread([&] {
    QWidget* box = TopLevel("box");
    if (box == nullptr) return false;
    text = static_cast<QMessageBox*>(box)->text();
    box->findChild<QPushButton*>("1")->click();
    return true;
  })) << DebugLog();
  caller.join();
  EXPECT_NE(text.indexOf("The printers cannot be read"), -1) << text.toStdString();
  EXPECT_NE(text.indexOf("did not answer"), -1) << text.toStdString();
  EXPECT_EQ(error, ERROR_PRINT_SYSTEM_UNAVAILABLE_DLL);
  EXPECT_EQ(CountLogLines(opened), opens) << DebugLog();
}

// With a tray on the display the library shows its icon with the tip "Quorvane Client VC"; when
// the tray goes and comes back, the icon returns with the same tip.
TEST_F(LibraryDisplayRun, TrayIconKeepsItsTipWhenTheTrayComesBack) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!shottest::OnPath("trayer")) GTEST_SKIP() << "trayer is not installed";
  const auto startTray = [this] { return Spawn({"/usr/bin/trayer", "--edge", "top"}, dir / "trayer.txt"); };
  // The toolkit's icon in the tray: its tip, empty while there is none.
  const auto tip = [] {
    QString text;
    OnToolkitThread([&] {
      if (QWidget* icon = TopLevel("QSystemTrayIconSys")) text = icon->toolTip();
      return true;
    });
    return text;
  };
  pid_t tray = startTray();
  ASSERT_GT(tray, 0);
  // The tray takes a moment to claim its place; the library looks for it once, as it starts.
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(lib.Initialize(1));
    shown = OnToolkitThread([] { return TopLevel("QSystemTrayIconSys") != nullptr; });
    if (!shown) lib.Finalize();
  }
  ASSERT_TRUE(shown) << qvtest::ReadWholeFile(dir / "trayer.txt");
  EXPECT_EQ(tip(), "Quorvane Client VC");

  kill(tray, SIGTERM);
  WaitForExit(tray);
  EXPECT_TRUE(OnToolkitThread([] { return TopLevel("QSystemTrayIconSys") == nullptr; }));
  tray = startTray();
  ASSERT_GT(tray, 0);
  QString again;
  for (int i = 0; i < 100 && again.isEmpty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = tip();
  }
  EXPECT_EQ(again, "Quorvane Client VC");
  EXPECT_TRUE(Answers(lib));
  kill(tray, SIGTERM);
  WaitForExit(tray);
}

// Runs the cases above under Xvfb.
TEST(LibraryDisplayTest, UnderXvfb) {
  if (std::getenv(kRunVariable) != nullptr) GTEST_SKIP() << "the run under Xvfb itself";
  if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed";
  const std::string logName = "library-display.log";
  EXPECT_EQ(shottest::RunUnderXvfb(kRunVariable, "LibraryDisplayRun.*", "", logName), 0)
      << qvtest::ReadWholeFile(fs::path(QV_BINARY_DIR) / logName);
}

}  // namespace
