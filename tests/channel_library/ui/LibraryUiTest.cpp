#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <functional>
#include <future>
#include <memory>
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

namespace {

using libtest::Answers;
using libtest::CountTopLevel;
using libtest::TopLevel;

// The library started in this process on the offscreen platform, as a host without a display of
// its own would start it. Its widgets live on the library thread; the test looks at them there.
class LibraryUiTest : public qvtest::ChannelHostTest {
 protected:
  void SetUp() override {
    ChannelHostTest::SetUp();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EnableDebugLog();
    // The library logs in this process, whose logger has read the switches of an earlier test.
    qvtest::LogCapture::ReadSwitchesAgain();
  }
  void TearDown() override {
    lib.Finalize();
    ChannelHostTest::TearDown();
  }

  // Runs `check` on the library thread until it holds; false when it does not within 20 s.
  bool WaitOnLibraryThread(const std::function<bool()>& check) {
    for (int i = 0; i < 400; ++i) {
      if (OnLibraryThread(check)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs `task` on the library thread, whose loop runs the toolkit's events, and returns its result
  // (false when the thread does not run).
  bool OnLibraryThread(const std::function<bool()>& task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    if (!QMetaObject::invokeMethod(app, [task, done] { done->set_value(task()); }, Qt::QueuedConnection))
      return false;
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return result.get();
  }

  // The tray menu as the icon's right click opens it; its item `command` chosen.
  bool ChooseTrayItem(UINT command) {
    if (!lib.PostToMainWnd(WM_TRAY_NOTIFY, 0, TRAY_CONTEXT_MENU)) return false;
    const std::string name = std::to_string(command);
    return WaitOnLibraryThread([&] {
      QWidget* menu = TopLevel("197");
      QAction* action = menu != nullptr ? menu->findChild<QAction*>(QString::fromStdString(name)) : nullptr;
      if (action == nullptr) return false;
      action->trigger();
      static_cast<QMenu*>(menu)->close();
      return true;
    });
  }

  CChannelLibrary lib;
};

// The tray menu offers no "&Close"; "Confi&gure" opens the library's sheet (three pages, no port,
// the connection-service box off and disabled, no "&Close") without asking anybody else, and a
// double click while it is open brings it forward instead of opening a second one.
TEST_F(LibraryUiTest, TrayMenuOpensTheLibrarySheet) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.Initialize(1));
  ASSERT_TRUE(lib.PostToMainWnd(WM_TRAY_NOTIFY, 0, TRAY_CONTEXT_MENU));
  QStringList items;
  ASSERT_TRUE(WaitOnLibraryThread([&] {
    QWidget* menu = TopLevel("197");
    if (menu == nullptr) return false;
    items.clear();
    for (QAction* action : menu->actions()) items << action->text();
    static_cast<QMenu*>(menu)->close();
    return true;
  }));
  EXPECT_EQ(items, (QStringList{"Confi&gure", "&Reload Printers", "&About"}));

  ASSERT_TRUE(ChooseTrayItem(ID_TRAY_CONFIGURE));
  ASSERT_TRUE(WaitOnLibraryThread([] { return TopLevel("CParameterProps") != nullptr; }));
  EXPECT_TRUE(OnLibraryThread([] {
    QWidget* sheet = TopLevel("CParameterProps");
    auto* tabs = sheet->findChild<QTabWidget*>("12320");
    QWidget* advanced = sheet->findChild<QWidget*>("138");
    if (tabs == nullptr || advanced == nullptr) return false;
    tabs->setCurrentWidget(advanced);
    auto* connSvc = advanced->findChild<QCheckBox*>("1074");
    auto* close = advanced->findChild<QPushButton*>("8");
    EXPECT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 2);
    EXPECT_TRUE(advanced->findChild<QWidget*>("1004")->isHidden());
    EXPECT_TRUE(advanced->findChild<QWidget*>("1040")->isHidden());
    EXPECT_FALSE(connSvc->isEnabled());
    EXPECT_FALSE(connSvc->isChecked());
    EXPECT_FALSE(close->isEnabled());
    return true;
  }));
  ASSERT_TRUE(lib.PostToMainWnd(WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK));
  EXPECT_TRUE(OnLibraryThread([] { return CountTopLevel("CParameterProps") == 1; }));
  // OK saves the user's settings.
  EXPECT_TRUE(OnLibraryThread([] {
    QWidget* sheet = TopLevel("CParameterProps");
    sheet->findChild<QPushButton*>("1")->click();
    return true;
  }));
  EXPECT_TRUE(WaitOnLibraryThread([] { return TopLevel("CParameterProps") == nullptr; }));
  EXPECT_EQ(CountLogLines("Could not write configuration."), 0);
  EXPECT_TRUE(Answers(lib));
}

// Closing the hidden window is refused with "Operation is not allowed." (logged: offscreen nobody
// could answer a box), and the library goes on serving its connections.
TEST_F(LibraryUiTest, CloseIsRefusedAndTheLibraryKeepsServing) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.Initialize(1));
  ASSERT_TRUE(lib.PostToMainWnd(WM_SYSCOMMAND, SC_CLOSE, 0));
  for (int i = 0; i < 400 && CountLogLines("Operation is not allowed.") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountLogLines("Operation is not allowed."), 1);
  EXPECT_EQ(lib.GetState(), 1);
  EXPECT_TRUE(Answers(lib));
}

// "&Reload Printers" and the Assignment page's "&Reload" build the library's own list anew from the
// print system, with no box when that succeeds: a printer added meanwhile is listed (printer
// observation is off, so only the reload can have found it).
TEST_F(LibraryUiTest, ReloadBuildsTheOwnListAnew) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(cups->AddPrinter("VC_Ui_Before"));
  ASSERT_TRUE(lib.Initialize(1));
  auto listed = [](const char* printer) {
    return [printer] {
      QWidget* sheet = TopLevel("CParameterProps");
      auto* list = sheet != nullptr ? sheet->findChild<QTreeWidget*>("1001") : nullptr;
      if (list == nullptr) return false;
      return !list->findItems(printer, Qt::MatchExactly, 0).isEmpty();
    };
  };
  ASSERT_TRUE(lib.PostToMainWnd(WM_SYSCOMMAND, IDM_CONFIGURATION, 0));
  ASSERT_TRUE(WaitOnLibraryThread([] {
    QWidget* sheet = TopLevel("CParameterProps");
    if (sheet == nullptr) return false;
    sheet->findChild<QTabWidget*>("12320")->setCurrentIndex(1);
    return true;
  }));
  EXPECT_TRUE(WaitOnLibraryThread(listed("VC_Ui_Before")));

  ASSERT_TRUE(cups->AddPrinter("VC_Ui_Page"));
  EXPECT_TRUE(OnLibraryThread([] {
    QWidget* sheet = TopLevel("CParameterProps");
    auto* page = dynamic_cast<CAssignment*>(sheet->findChild<QWidget*>("137"));
    if (page == nullptr) return false;
    page->OnReload();
    return true;
  }));
  EXPECT_TRUE(WaitOnLibraryThread(listed("VC_Ui_Page")));

  ASSERT_TRUE(cups->AddPrinter("VC_Ui_Tray"));
  ASSERT_TRUE(ChooseTrayItem(ID_TRAY_RELOAD));
  EXPECT_TRUE(WaitOnLibraryThread([&] {
    auto* page = dynamic_cast<CAssignment*>(TopLevel("CParameterProps")->findChild<QWidget*>("137"));
    page->FillList();
    return listed("VC_Ui_Tray")();
  }));
  EXPECT_EQ(CountLogLines("Could not refresh printer list."), 0);
}

// The host keeps its locale: the toolkit's start on the library thread does not change it.
TEST_F(LibraryUiTest, HostLocaleStays) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_TRUE(lib.Initialize(1));
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
  EXPECT_TRUE(lib.Finalize());
  // And starts again with a new toolkit on a new thread.
  ASSERT_TRUE(lib.Initialize(1));
  EXPECT_TRUE(Answers(lib));
}

// A host with a toolkit application of its own: the library leaves it alone (no tray, no sheet,
// boxes logged) and serves as before.
TEST_F(LibraryUiTest, HostWithItsOwnApplicationGetsNoTray) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  QApplication host(argc, argv);
  ASSERT_TRUE(lib.Initialize(1));
  ASSERT_TRUE(lib.PostToMainWnd(WM_SYSCOMMAND, IDM_CONFIGURATION, 0));
  ASSERT_TRUE(lib.PostToMainWnd(WM_SYSCOMMAND, SC_CLOSE, 0));
  for (int i = 0; i < 400 && CountLogLines("Operation is not allowed.") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountLogLines("Operation is not allowed."), 1);
  EXPECT_EQ(CountLogLines("No desktop: the settings cannot be shown"), 1);
  EXPECT_EQ(CountLogLines("no wnd"), 1);
  EXPECT_EQ(QCoreApplication::instance(), &host);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
  EXPECT_TRUE(Answers(lib));
  EXPECT_TRUE(lib.Finalize());
}

// A host without a display, or with one that cannot be reached: the library starts offscreen and
// prints; the host goes on and ends normally.
TEST_F(LibraryUiTest, HostWithoutDisplayKeepsServing) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_NoDisplay"));
  ASSERT_TRUE(cups->SetDefault("VC_NoDisplay"));
  const char* displays[] = {nullptr, ":1789"};
  int round = 0;
  for (const char* display : displays) {
    SCOPED_TRACE(display != nullptr ? display : "no display");
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    if (display != nullptr) setenv("DISPLAY", display, 1);
    else unsetenv("DISPLAY");
    ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
    const std::string job = WriteJob("job", 5000, ++round);
    EXPECT_EQ(Send({"raw", (dir / "job").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
    const std::vector<std::string> captured = Captured(cups->OutputDir(), "VC_NoDisplay", round);
    EXPECT_EQ(std::count(captured.begin(), captured.end(), job), 1);
    EXPECT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
    service = -1;
  }
  EXPECT_EQ(CountLogLines("No display: no tray icon"), 2);
}

}  // namespace
