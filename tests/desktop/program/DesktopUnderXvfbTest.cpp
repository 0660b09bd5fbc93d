// The desktop program on a display with a tray (Xvfb with trayer), run in this process as its main
// runs it: "&Reload Printers" from the tray menu reloads at once while a job goes on printing, and
// while the print system is stopped says so and keeps the printers; while the scheduler hangs, a
// reload leaves the program answering and says afterwards that it failed, and the settings sheet
// opens and applies without waiting for it; a job prints while a box of
// the settings sheet is open; a TCP port another program listens on is refused and the client goes
// on listening where it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/shell/loop/QtLoopBridge.h"
#include "app/ui/sheet/Advanced.h"
#include "app/ui/sheet/Assignment.h"
#include "app/ui/sheet/Setup.h"
#include "desktop/app/DesktopApp.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/ClientBuild.h"
#include "platform/print/SchedulerDeadline.h"
#include "support/InProcessProgramTestSupport.h"
#include "support/LoopTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/SchedulerStandInTestSupport.h"
#include "support/ScreenshotTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::InProcessProgram;
using qvtest::ReadWholeFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kRunVariable = "QV_DESKTOP_XVFB_RUN";
constexpr const char* kUserClientKey = "HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client";
constexpr auto kBoxDeadline = std::chrono::seconds(20);

// Watches for message boxes while it lives: each one open is recorded and, once `whileOpen`
// (called every 50 ms while it is open) returns true or 20 s have passed, answered with its first
// button, as a user would.
class BoxWatcher {
 public:
  explicit BoxWatcher(std::function<bool()> whileOpen = {}) : m_whileOpen(std::move(whileOpen)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer.start(50);
  }

  std::vector<std::string> texts;
  // `whileOpen` returned true while a box was open.
  bool doneWhileOpen = false;

 private:
  void Tick() {
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate != nullptr && candidate->isVisible())
        box = candidate;
    if (box == nullptr) return;
    if (box != m_current) {
      m_current = box;
      m_opened = Clock::now();
      texts.push_back(box->text().toStdString());
    }
    if (m_whileOpen && m_whileOpen()) doneWhileOpen = true;
    if (!m_whileOpen || doneWhileOpen || Clock::now() - m_opened > kBoxDeadline) {
      m_current = nullptr;
      box->buttons().value(0)->click();
    }
  }

  std::function<bool()> m_whileOpen;
  QTimer m_timer;
  QMessageBox* m_current = nullptr;
  Clock::time_point m_opened;
};

class DesktopUnderXvfbRun : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    if (std::getenv(kRunVariable) == nullptr)
      GTEST_SKIP() << "runs only under Xvfb with a tray, started by DesktopUnderXvfbTest";
    ServiceTest::SetUp();
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }
  void TearDown() override {
    bridge.reset();
    if (program) {
      program->End();
      program.reset();
    }
    ServiceTest::TearDown();
  }

  // The desktop program on the display, with the loop its shell runs: the program's messages are
  // served whenever the toolkit's loop runs, an open box's included. False when it did not start
  // or the display has no tray.
  bool StartDesktop() {
    SetClientBuild(ClientBuild::Desktop);
    program = std::make_unique<InProcessProgram>();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!program->Start(std::make_unique<CDesktopApp>(), "qvnclnt32", {})) return false;
    bridge = std::make_unique<CQtLoopBridge>(platform::MessageLoop::ForCurrentThread());
    if (!ServeUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
      ADD_FAILURE() << "no tray on the display";
      return false;
    }
    return true;
  }
  CQuorWnd& Window() { return *program->App().Core().GetMainWindow(); }

  // Serves the program until `done` holds or 20 s pass.
  template <typename Condition>
  bool ServeUntil(Condition done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline) {
      InProcessProgram::Serve();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // `args` as a process while the program is served; its exit code, -1 when it did not end.
  int RunServing(std::vector<std::string> args) {
    const pid_t pid = Spawn(std::move(args), QueryOutput());
    int status = -1;
    ServeUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The server tool sends `job` as a raw job for printer ID `printerId` (-1: the current
  // printer); the tool's pid.
  pid_t SendRawJob(const std::string& job, int printerId = -1) {
    const fs::path file = dir / "job.prn";
    std::ofstream(file, std::ios::binary) << job;
    return Spawn({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--printer",
                  std::to_string(printerId), "raw", file.string()},
                 QueryOutput());
  }
  // The stored printer entries of the user key, one line each, in name order.
  std::set<std::string> StoredPrinters() {
    const fs::path out = dir / "stored.txt";
    fs::remove(out);
    RunAndWait({qvtest::BinDir() + "qvreg", "query", kUserClientKey}, out);
    std::set<std::string> entries;
    std::istringstream lines(ReadWholeFile(out));
    for (std::string line; std::getline(lines, line);)
      if (line.find("PName_") != std::string::npos || line.find("PType_") != std::string::npos) entries.insert(line);
    return entries;
  }
  // Opens the tray icon's menu: its item `command`, or nullptr when the menu did not open.
  QAction* OpenTrayMenuAt(UINT command) {
    QvPostMessage(Window().GetSafeHwnd(), WM_TRAY_NOTIFY, 0, TRAY_CONTEXT_MENU);
    QMenu* menu = nullptr;
    if (!ServeUntil([&] { return (menu = qttest::VisibleTopLevel<QMenu>("197")) != nullptr; })) return nullptr;
    return menu->findChild<QAction*>(QString::number(command));
  }
  // Chooses `item` of the open tray menu, as a click does.
  static void Choose(QAction* item) {
    item->trigger();
    qobject_cast<QMenu*>(item->parent())->close();
  }
  // What the print system printed on `printer` (empty: nothing yet).
  std::string Printed(const std::string& outputDir, const std::string& printer) {
    for (const auto& entry : fs::directory_iterator(outputDir))
      if (entry.path().filename().string().rfind(printer + "-", 0) == 0) return ReadWholeFile(entry.path());
    return std::string();
  }
  // Whether one of the jobs the print system printed on `printer` is `job`.
  static bool PrintedJob(const std::string& outputDir, const std::string& printer, const std::string& job) {
    for (const auto& entry : fs::directory_iterator(outputDir))
      if (entry.path().filename().string().rfind(printer + "-", 0) == 0 && ReadWholeFile(entry.path()) == job)
        return true;
    return false;
  }
  CParameterProps* OpenSheet() {
    QvSendMessage(Window().GetSafeHwnd(), WM_COMMAND, ID_TRAY_CONFIGURE, 0);
    InProcessProgram::Serve();
    CParameterProps* sheet = InProcessProgram::Sheet();
    if (sheet != nullptr) qttest::Child<CAdvanced>(sheet, "138")->EnsureInitialised();
    return sheet;
  }

  std::unique_ptr<InProcessProgram> program;
  std::unique_ptr<CQtLoopBridge> bridge;
};

}  // namespace

// "&Reload Printers" of the tray menu: the client reloads its own printers at once (it no longer
// waits for itself over TCP), and a raw job sent just before prints meanwhile.
TEST_F(DesktopUnderXvfbRun, ReloadPrintersFromTheTrayMenu) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Xvfb_Reload"));
  ASSERT_TRUE(cups->SetDefault("Xvfb_Reload"));
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  BoxWatcher watcher;
  QAction* reload = OpenTrayMenuAt(ID_TRAY_RELOAD);
  ASSERT_NE(reload, nullptr);

  const std::string job(8000, 'R');
  const pid_t sender = SendRawJob(job);
  const auto start = Clock::now();
  Choose(reload);
  ASSERT_TRUE(ServeUntil([&] { return CountLogLines("Reload of printer list finished.") > 0; })) << DebugLog();
  const auto reloaded = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(ServeUntil([&] { return Printed(cups->OutputDir(), "Xvfb_Reload") == job; })) << DebugLog();
  const auto printed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  RecordProperty("reload_ms", static_cast<int>(reloaded.count()));
  RecordProperty("job_ms", static_cast<int>(printed.count()));
  // The reload of the issue waited 30 s for an answer from its own loop, the job as long; here
  // both take a fraction of that even on a loaded machine.
  EXPECT_LT(reloaded.count(), 5000);
  EXPECT_LT(printed.count(), 10000);
  EXPECT_TRUE(watcher.texts.empty()) << watcher.texts.front();
  int status = 0;
  ServeUntil([&] { return waitpid(sender, &status, WNOHANG) == sender; });
}

// The print system is out, first stopped, then answering every request with an error (as while
// it restarts or is short of resources): "&Reload Printers" of the tray menu and "&Reload" of the
// Assignment page each say that the list could not be refreshed, and keep it; the open sheet stays
// as it is, and its OK stores the printers as they were (the disabled one with its class too).
// Once the print system is back, a job for an ID prints on the printer of that ID.
TEST_F(DesktopUnderXvfbRun, ReloadDuringAnOutageKeepsThePrinters) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* name : {"Xvfb_Ink", "Xvfb_Laser", "Xvfb_Off"}) ASSERT_TRUE(cups->AddPrinter(name));
  // IDs that a list built afresh would not give, and a disabled printer with a class (in the
  // machine's settings, which the user's first start takes over).
  SetValue("PName_7", "REG_SZ", "Xvfb_Laser,1");
  SetValue("PName_3", "REG_SZ", "Xvfb_Ink,1");
  SetValue("PName_5", "REG_SZ", "Xvfb_Off,0");
  SetValue("PType_5", "REG_SZ", "PCL5,");
  // The program reaches the scheduler through a stand-in that answers errors in its place when
  // told to.
  qvtest::SchedulerStandIn standIn(cups->Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + "-desktop.sock");
  ASSERT_TRUE(standIn.Listening());
  setenv("CUPS_SERVER", standIn.Socket().c_str(), 1);
  cupsSetServer(standIn.Socket().c_str());
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  const std::set<std::string> stored = StoredPrinters();
  ASSERT_EQ(stored.size(), 6u);
  const std::string refused = "Could not refresh printer list.";
  struct Outage {
    const char* what;
    std::function<bool()> begin;
    std::function<bool()> end;
    char job;
  };
  const Outage outages[] = {
      {"stopped", [&] { return cups->Halt(); }, [&] { return cups->Resume(); }, 'L'},
      {"answering errors",
       [&] {
         standIn.AnswerErrors();
         return true;
       },
       [&] {
         standIn.PassThrough();
         return true;
       },
       'E'},
  };
  BoxWatcher watcher;
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.what);
    const size_t boxes = watcher.texts.size();
    ASSERT_TRUE(outage.begin());
    QAction* reload = OpenTrayMenuAt(ID_TRAY_RELOAD);
    ASSERT_NE(reload, nullptr);
    Choose(reload);
    ASSERT_TRUE(ServeUntil([&] { return watcher.texts.size() == boxes + 1; })) << DebugLog();
    EXPECT_EQ(watcher.texts[boxes], refused);

    CParameterProps* sheet = OpenSheet();
    ASSERT_NE(sheet, nullptr);
    auto* page = qttest::Child<CAssignment>(sheet, "137");
    page->EnsureInitialised();
    page->OnReload();
    ASSERT_TRUE(ServeUntil([&] { return watcher.texts.size() == boxes + 2; })) << DebugLog();
    EXPECT_EQ(watcher.texts[boxes + 1], refused);
    InProcessProgram::Serve();
    ASSERT_EQ(InProcessProgram::Sheet(), sheet);
    QStringList ids;
    auto* rows = qttest::Control<QTreeWidget>(page, "1001");
    for (int i = 0; i < rows->topLevelItemCount(); ++i) ids << rows->topLevelItem(i)->text(1);
    EXPECT_EQ(ids, (QStringList{"3", "5", "7"}));

    EXPECT_TRUE(sheet->OnOK());
    ASSERT_TRUE(ServeUntil([] { return InProcessProgram::Sheet() == nullptr; }));
    EXPECT_EQ(StoredPrinters(), stored);

    ASSERT_TRUE(outage.end());
    const std::string job(5000, outage.job);
    const pid_t sender = SendRawJob(job, 7);
    EXPECT_TRUE(ServeUntil([&] { return PrintedJob(cups->OutputDir(), "Xvfb_Laser", job); })) << DebugLog();
    EXPECT_EQ(watcher.texts.size(), boxes + 2);
    int status = 0;
    ServeUntil([&] { return waitpid(sender, &status, WNOHANG) == sender; });
  }
  EXPECT_GT(standIn.ErrorAnswers(), 0);
}

// The scheduler does not answer (stopped with SIGSTOP): "&Reload Printers" of the tray menu waits
// for it on a thread of its own, and "&Reload" of the Assignment page asked meanwhile starts no
// second reload. A print server's query is answered while the reload waits; the one box that says
// the list could not be refreshed comes once the reload has given up, and the sheet stays open.
TEST_F(DesktopUnderXvfbRun, ReloadWhileTheSchedulerHangsLeavesTheProgramAnswering) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Xvfb_Hang"));
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  CParameterProps* sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  auto* page = qttest::Child<CAssignment>(sheet, "137");
  page->EnsureInitialised();
  BoxWatcher watcher;
  QAction* reload = OpenTrayMenuAt(ID_TRAY_RELOAD);
  ASSERT_NE(reload, nullptr);
  const int reloads = CountLogLines("Initializing printer list...");
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  Choose(reload);
  page->OnReload();
  const auto asked = Clock::now();
  EXPECT_EQ(RunServing({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "5000",
                        "packetsize"}),
            0)
      << ReadWholeFile(QueryOutput()) << DebugLog();
  RecordProperty("query_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
  // Answered while the reload still waited for the scheduler.
  EXPECT_TRUE(watcher.texts.empty()) << "the query waited for the reload";
  EXPECT_EQ(CountLogLines("Reloading the printer list failed"), 0) << DebugLog();

  ASSERT_TRUE(ServeUntil([&] { return !watcher.texts.empty(); })) << DebugLog();
  EXPECT_EQ(watcher.texts[0], "Could not refresh printer list.");
  EXPECT_EQ(CountLogLines("Reloading the printer list failed"), 1) << DebugLog();
  scheduler.Thaw();
  // Served a while longer: no second reload and no second box.
  const auto settle = Clock::now() + std::chrono::seconds(1);
  ServeUntil([&] { return Clock::now() > settle; });
  EXPECT_EQ(watcher.texts.size(), 1u);
  EXPECT_EQ(CountLogLines("Initializing printer list...") - reloads, 1) << DebugLog();
  EXPECT_EQ(InProcessProgram::Sheet(), sheet);
}

// The scheduler does not answer (stopped with SIGSTOP) while "Setup" inherits the print system's
// default printer and property caching is off: the sheet opens at once and its OK with a change
// closes it at once, asking the print system nothing on the program's thread (each waited 5 s
// for it); a print server's query is answered meanwhile. The default printer, read on a thread of
// its own, shows once the scheduler answers.
TEST_F(DesktopUnderXvfbRun, SheetOpensAndAppliesWhileTheSchedulerHangs) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* name : {"Xvfb_AFirst", "Xvfb_Default"}) ASSERT_TRUE(cups->AddPrinter(name));
  ASSERT_TRUE(cups->SetDefault("Xvfb_Default"));
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  // What the program's thread may take for one step on a loaded machine; the print system's
  // deadline is 5 s.
  constexpr auto kAnswers = std::chrono::milliseconds(2500);
  const auto timed = [](const std::function<void()>& step) {
    const auto start = Clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  BoxWatcher watcher;
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  CParameterProps* sheet = nullptr;
  const auto opened = timed([&] {
    sheet = OpenSheet();
    if (sheet != nullptr) qttest::Child<CSetup>(sheet, "136")->EnsureInitialised();
  });
  ASSERT_NE(sheet, nullptr);
  RecordProperty("open_ms", static_cast<int>(opened.count()));
  EXPECT_LT(opened, kAnswers) << DebugLog();
  EXPECT_EQ(RunServing({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "5000",
                        "packetsize"}),
            0)
      << ReadWholeFile(QueryOutput()) << DebugLog();
  auto* printers = qttest::Control<QComboBox>(qttest::Child<CSetup>(sheet, "136"), "1030");
  EXPECT_FALSE(printers->isEnabled());
  scheduler.Thaw();
  EXPECT_TRUE(ServeUntil([&] { return printers->currentText() == "Xvfb_Default"; }))
      << printers->currentText().toStdString() << DebugLog();

  ASSERT_TRUE(scheduler.Freeze());
  qttest::Child<CAssignment>(sheet, "137")->EnsureInitialised();
  qttest::Control<QCheckBox>(qttest::Child<CAdvanced>(sheet, "138"), "1042")->setChecked(true);
  qttest::Control<QLineEdit>(qttest::Child<CAdvanced>(sheet, "138"), "1041")->setText("64");
  const auto applied = timed([&] {
    EXPECT_TRUE(sheet->OnOK());
    EXPECT_TRUE(ServeUntil([] { return InProcessProgram::Sheet() == nullptr; }));
  });
  RecordProperty("ok_ms", static_cast<int>(applied.count()));
  EXPECT_LT(applied, kAnswers) << DebugLog();
  EXPECT_TRUE(watcher.texts.empty()) << watcher.texts.front();
  EXPECT_EQ(program->App().Core().GetConfiguration()->m_nBandwidth, 64000);
}

// The scheduler does not answer (stopped with SIGSTOP) and "&Reload Printers" of the tray menu
// waits for it: "&Close" of the same menu ends the program at once. The reload's request is given
// up, a print server's query made right after the close is not kept waiting for it, and the
// program has ended well before the scheduler's time-out would have let the reload go (it waited
// for the reload: the icon and the listener stayed for 8 s, the process for 13 s).
TEST_F(DesktopUnderXvfbRun, CloseWhileAReloadWaitsForTheSchedulerEndsAtOnce) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Xvfb_Close"));
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  QAction* reload = OpenTrayMenuAt(ID_TRAY_RELOAD);
  ASSERT_NE(reload, nullptr);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  Choose(reload);
  ASSERT_TRUE(ServeUntil([&] { return CountLogLines("Reloading the printer list") > 0; })) << DebugLog();
  QAction* close = OpenTrayMenuAt(ID_TRAY_CLOSE);
  ASSERT_NE(close, nullptr);
  Choose(close);
  const auto closed = Clock::now();
  ASSERT_TRUE(ServeUntil([] { return InProcessProgram::QuitRequested(); }));
  const pid_t query = Spawn({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "20000",
                             "packetsize"},
                            QueryOutput());
  EXPECT_EQ(program->End(), 0);
  program.reset();
  const auto ended = Clock::now() - closed;
  WaitForExit(query);
  const auto queried = Clock::now() - closed;
  RecordProperty("end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()));
  // The reload alone would have waited 5 s for the scheduler.
  EXPECT_LT(ended, std::chrono::milliseconds(platform::kSchedulerTimeoutMs / 2)) << DebugLog();
  EXPECT_LT(queried, std::chrono::milliseconds(platform::kSchedulerTimeoutMs / 2)) << ReadWholeFile(QueryOutput());
  EXPECT_EQ(CountLogLines("Reload of printer list finished."), 0) << DebugLog();
}

// A box of the sheet's checks is open: a job sent meanwhile prints before the user answers it.
TEST_F(DesktopUnderXvfbRun, JobPrintsWhileAValidationBoxIsOpen) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Xvfb_Box"));
  ASSERT_TRUE(cups->SetDefault("Xvfb_Box"));
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  CParameterProps* sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  qttest::Control<QCheckBox>(qttest::Child<CAdvanced>(sheet, "138"), "1042")->setChecked(true);
  qttest::Control<QLineEdit>(qttest::Child<CAdvanced>(sheet, "138"), "1041")->setText("0");

  const std::string job(6000, 'B');
  pid_t sender = -1;
  BoxWatcher watcher([&] {
    if (sender < 0) sender = SendRawJob(job);
    return Printed(cups->OutputDir(), "Xvfb_Box") == job;
  });
  EXPECT_FALSE(sheet->OnOK());
  EXPECT_EQ(watcher.texts, std::vector<std::string>{"Enter an integer between 1 and 10000."});
  EXPECT_TRUE(watcher.doneWhileOpen) << "the job waited for the box: " << DebugLog();
  int status = 0;
  ServeUntil([&] { return sender < 0 || waitpid(sender, &status, WNOHANG) == sender; });
}

// A TCP port another program listens on: the sheet says so and stays open, the client goes on
// listening on its port, and the port is not stored. A free port is then taken at once.
TEST_F(DesktopUnderXvfbRun, PortInUseLeavesTheOldListener) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  const unsigned busy = looptest::FreeLoopbackPort();
  looptest::PortHolder holder(busy);
  ASSERT_GE(holder.fd, 0);
  CParameterProps* sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  QLineEdit* portEdit = qttest::Control<QLineEdit>(qttest::Child<CAdvanced>(sheet, "138"), "1004");
  portEdit->setText(QString::number(busy));
  BoxWatcher watcher;
  EXPECT_FALSE(sheet->OnOK());
  EXPECT_EQ(watcher.texts, std::vector<std::string>{
                               "The specified TCP port is already occupied by an application. Port number: " +
                               std::to_string(busy)});
  EXPECT_EQ(InProcessProgram::Sheet(), sheet);
  EXPECT_EQ(RunServing({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "5000",
                        "packetsize"}),
            0)
      << ReadWholeFile(QueryOutput()) << DebugLog();
  const fs::path stored = dir / "stored.txt";
  RunAndWait({qvtest::BinDir() + "qvreg", "query", kUserClientKey, "/v", "Port"}, stored);
  EXPECT_EQ(ReadWholeFile(stored).find(std::to_string(busy)), std::string::npos) << ReadWholeFile(stored);

  const unsigned next = looptest::FreeLoopbackPort();
  portEdit->setText(QString::number(next));
  EXPECT_TRUE(sheet->OnOK());
  InProcessProgram::Serve();
  EXPECT_EQ(RunServing({qvtest::BinDir() + "qvserver", "--port", std::to_string(next), "--timeout", "5000",
                        "packetsize"}),
            0)
      << ReadWholeFile(QueryOutput()) << DebugLog();
  EXPECT_EQ(watcher.texts.size(), 1u) << watcher.texts.back();
}

// The menu entry started once autostart has started the client: the second start opens the running
// client's settings sheet and ends with 0; no second client starts.
TEST_F(DesktopUnderXvfbRun, SecondStartOpensTheRunningClientsSettings) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartDesktop()) << DebugLog();
  ASSERT_EQ(InProcessProgram::Sheet(), nullptr);
  EXPECT_EQ(RunServing({qvtest::BinDir() + "qvnclnt32"}), 0) << ReadWholeFile(QueryOutput());
  EXPECT_TRUE(ServeUntil([] { return InProcessProgram::Sheet() != nullptr; })) << DebugLog();
  EXPECT_NE(ReadWholeFile(QueryOutput()).find("The client already runs for this user"), std::string::npos)
      << ReadWholeFile(QueryOutput());
  EXPECT_EQ(ReadWholeFile(QueryOutput()).find("occupied"), std::string::npos) << ReadWholeFile(QueryOutput());
}

// Each run above in a process of its own (the program's logger and settings store are the
// process's), under Xvfb with trayer as the display's tray.
TEST(DesktopUnderXvfbTest, ReloadBoxesAndPortsWithATray) {
  if (std::getenv(kRunVariable) != nullptr) GTEST_SKIP() << "the run under Xvfb itself";
  if (!qvtest::XvfbDisplay::Available() || !shottest::OnPath("trayer")) {
    GTEST_SKIP() << "Xvfb or trayer is not installed (tools/install-deps.sh installs both)";
  }
  for (const char* run : {"ReloadPrintersFromTheTrayMenu", "ReloadDuringAnOutageKeepsThePrinters",
                          "ReloadWhileTheSchedulerHangsLeavesTheProgramAnswering",
                          "SheetOpensAndAppliesWhileTheSchedulerHangs",
                          "CloseWhileAReloadWaitsForTheSchedulerEndsAtOnce",
                          "JobPrintsWhileAValidationBoxIsOpen", "PortInUseLeavesTheOldListener",
                          "SecondStartOpensTheRunningClientsSettings"}) {
    const std::string logName = std::string("desktop-xvfb-") + run + ".log";
    EXPECT_EQ(shottest::RunUnderXvfb(kRunVariable, std::string("DesktopUnderXvfbRun.") + run,
                                     "trayer --edge top --align right --widthtype request --height 32 &", logName),
              0)
        << "see " << QV_BINARY_DIR << "/" << logName;
  }
}
