// The service program as the settings tool, run in this process as its main runs it, offscreen:
// /config edits and saves this machine's store, and, ended without OK, changes nothing (the real
// program on a private X server), and while the scheduler hangs opens once it has the printers or
// says why it cannot; /GUI reads the configuration of the service
// program running as a process, shows it, and stores the edits back over TCP. A user who is no
// administrator gets the refusal (the real program, run as "nobody").
#include <gtest/gtest.h>
#include <signal.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/UserInterface.h"
#include "app/service/ConsoleMessage.h"
#include "app/service/ServiceInstaller.h"
#include "app/shell/program/QtProgramShell.h"
#include "app/ui/sheet/Advanced.h"
#include "app/ui/sheet/Assignment.h"
#include "platform/store/Registry.h"
#include "support/InProcessProgramTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/RemoteConfigTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

constexpr const char* kMachineClientKey = "HKLM\\SOFTWARE\\Quorvane\\Client";

// The toolkit's shell with a user at the desktop who answers every box with `answer`: the boxes
// are recorded instead of shown; everything else is the toolkit's.
class AnsweringShell : public IProgramShell, public IUserInterface {
 public:
  AnsweringShell(CQuorWnd& window, int answer, std::vector<std::string>& boxes)
      : m_shell(window, "qvn32svc"), m_answer(answer), m_boxes(boxes) {}

  IUserInterface& UserInterface() override { return *this; }
  bool HasDisplay() const override { return true; }
  int Run(platform::MessageLoop& loop) override { return m_shell.Run(loop); }

  int ShowBox(const std::string& text, const std::string&, UINT) override {
    m_boxes.push_back(text);
    return m_answer;
  }
  bool IsTrayAvailable() override { return Ui().IsTrayAvailable(); }
  bool ShowTrayIcon(int state, const std::string& tip) override { return Ui().ShowTrayIcon(state, tip); }
  bool RemoveTrayIcon() override { return Ui().RemoveTrayIcon(); }
  bool ShowTrayMenu(const std::vector<TrayMenuItem>& items) override { return Ui().ShowTrayMenu(items); }
  bool OpenSettings(int page, const std::string& caption) override { return Ui().OpenSettings(page, caption); }
  bool IsSettingsOpen() override { return Ui().IsSettingsOpen(); }
  void RaiseSettings() override { Ui().RaiseSettings(); }
  int SettingsPage() override { return Ui().SettingsPage(); }
  void CloseSettings() override { Ui().CloseSettings(); }
  void ShowAbout() override { Ui().ShowAbout(); }

 private:
  IUserInterface& Ui() { return m_shell.UserInterface(); }

  CQtProgramShell m_shell;
  int m_answer;
  std::vector<std::string>& m_boxes;
};

class SettingsToolTest : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }
  void TearDown() override {
    tool.reset();
    ServiceTest::TearDown();
  }

  // Starts the settings tool with `switches` as qvn32svc's main does; false when its start-up
  // ended the program.
  bool StartTool(const std::vector<std::string>& switches, ProgramShellFactory shell = {}) {
    tool = std::make_unique<qvtest::InProcessProgram>();
    return tool->Start(std::make_unique<CQvnclntApp>(), "qvn32svc", switches, std::move(shell));
  }
  static CParameterProps* Sheet() { return qvtest::InProcessProgram::Sheet(); }
  // /config reads the printers off the loop's thread first: the tool is served until its sheet
  // opens or it ends, at most 20 s.
  CParameterProps* ServeUntilSheet() {
    for (int i = 0; i < 400 && Sheet() == nullptr && !tool->QuitRequested(); ++i) {
      tool->Serve();
      if (Sheet() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Sheet();
  }
  // The Advanced page, read from the configuration as when it is first shown.
  static CAdvanced& Advanced(CParameterProps& sheet) {
    CAdvanced* page = qttest::Child<CAdvanced>(&sheet, "138");
    page->EnsureInitialised();
    return *page;
  }
  static QLineEdit* Edit(QWidget* page, const char* id) { return page->findChild<QLineEdit*>(id); }
  static void SetBandwidth(CParameterProps& sheet, const char* kbit) {
    CAdvanced& page = Advanced(sheet);
    page.findChild<QCheckBox*>("1042")->setChecked(true);
    Edit(&page, "1041")->setText(kbit);
  }

  // The Assignment page's check of `printer` set to `enabled`; false when it has no such row.
  static bool SetPrinterChecked(CParameterProps& sheet, const std::string& printer, bool enabled) {
    auto* page = qttest::Child<CAssignment>(&sheet, "137");
    page->EnsureInitialised();
    auto* list = page->findChild<QTreeWidget*>("1001");
    for (int row = 0; list != nullptr && row < list->topLevelItemCount(); ++row) {
      QTreeWidgetItem* item = list->topLevelItem(row);
      for (int column = 0; column < item->columnCount(); ++column) {
        if (item->text(column).toStdString() != printer) continue;
        item->setCheckState(0, enabled ? Qt::Checked : Qt::Unchecked);
        return true;
      }
    }
    return false;
  }
  // The stored "PrinterRevision", -1 when there is none.
  long long StoredRevision() {
    const std::string text = Stored("PrinterRevision");
    const std::size_t hex = text.find("0x");
    return hex == std::string::npos ? -1 : std::stoll(text.substr(hex + 2), nullptr, 16);
  }
  // The revision the running service answers to servers, -1 without an answer.
  long long ServedRevision() {
    unsigned long long revision = 0;
    fs::remove(QueryOutput());
    return Query("revision") == 0 && std::sscanf(ReadWholeFile(QueryOutput()).c_str(), "revision %llu", &revision) == 1
               ? static_cast<long long>(revision)
               : -1;
  }
  // Waits up to `seconds` for `done`.
  static bool WaitFor(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  std::string Stored(const std::string& name) {
    const auto out = dir / "qvreg.txt";
    fs::remove(out);
    RunAndWait({qvtest::BinDir() + "qvreg", "query", kMachineClientKey, "/v", name}, out);
    return ReadWholeFile(out);
  }

  std::unique_ptr<qvtest::InProcessProgram> tool;
};

}  // namespace

// /config: the sheet opens at once on this machine's settings; OK saves them into the machine
// store and ends the program.
TEST_F(SettingsToolTest, ConfigSavesTheMachineStore) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartTool({"/config"})) << DebugLog();
  CParameterProps* sheet = ServeUntilSheet();
  ASSERT_NE(sheet, nullptr) << DebugLog();
  EXPECT_EQ(sheet->windowTitle(), "Quorvane Client Manager");
  EXPECT_EQ(Edit(&Advanced(*sheet), "1004")->text().toStdString(), std::to_string(port));
  SetBandwidth(*sheet, "64");
  ASSERT_TRUE(sheet->OnOK());
  ASSERT_TRUE(tool->ServeUntilQuit());
  EXPECT_EQ(tool->End(), 0);
  EXPECT_NE(Stored("Bandwidth").find("0xfa00"), std::string::npos) << Stored("Bandwidth");
}

// /GUI: the configuration shown is the running client's (read over TCP, not this machine's
// store); OK stores the edits there. A port changed in the sheet is stored at the port the client
// listened on, and the client then listens on the new one, where the tool's exchanges go next.
TEST_F(SettingsToolTest, GuiReadsEditsAndStoresTheRunningClientsSettings) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  // The tool's own store is another, with the defaults: what the sheet shows came from the client.
  fs::create_directories(dir / "tool-store");
  setenv("QV_REGISTRY_DIR", (dir / "tool-store").c_str(), 1);
  ASSERT_TRUE(StartTool({"/GUI", "127.0.0.1", "/p", std::to_string(port)})) << ReadWholeFile(log);
  CParameterProps* sheet = Sheet();
  ASSERT_NE(sheet, nullptr) << ReadWholeFile(log);
  EXPECT_EQ(sheet->windowTitle(), "Quorvane Client Manager: 127.0.0.1");
  CAdvanced& advanced = Advanced(*sheet);
  ASSERT_EQ(Edit(&advanced, "1004")->text().toStdString(), std::to_string(port));
  // Nothing ends the tool but its sheet.
  EXPECT_FALSE(advanced.findChild<QWidget*>("8")->isEnabled());

  const unsigned newPort = looptest::FreeLoopbackPort();
  SetBandwidth(*sheet, "64");
  Edit(&advanced, "1004")->setText(QString::number(newPort));
  ASSERT_TRUE(sheet->OnOK());
  ASSERT_TRUE(tool->ServeUntilQuit());
  EXPECT_EQ(tool->App().Core().m_nRmtPort, static_cast<int>(newPort));
  EXPECT_EQ(tool->End(), 0);

  setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
  EXPECT_NE(Stored("Bandwidth").find("0xfa00"), std::string::npos) << Stored("Bandwidth");
  // The client took the new port.
  qvtest::FetchedConfiguration fetched;
  for (int i = 0; i < 100 && !fetched.config; ++i) {
    const int probe = qvtest::ConnectLoopback(newPort, 2);
    if (probe >= 0) {
      close(probe);
      fetched = qvtest::FetchConfiguration(newPort);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_NE(fetched.config, nullptr) << ReadWholeFile(log);
  EXPECT_EQ(fetched.config->m_nBandwidth, 64000);
  EXPECT_EQ(fetched.config->m_nPort, static_cast<int>(newPort));
  // Bytes still on their way were no invalid printer.
  EXPECT_EQ(ReadWholeFile(log).find("Got invalid printer from stream!"), std::string::npos) << ReadWholeFile(log);
}

// /GUI whose store fails (the client has gone): string 1067, and the sheet stays open with the
// user's edits, so that OK can be tried again or the sheet cancelled.
TEST_F(SettingsToolTest, GuiStoreThatFailsKeepsTheSheetWithTheEdits) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_TRUE(StartTool({"/GUI", "127.0.0.1", "/p", std::to_string(port)})) << ReadWholeFile(log);
  CParameterProps* sheet = Sheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(StopService(), 0);

  SetBandwidth(*sheet, "64");
  // Offscreen nobody sees a box: its text goes to stderr.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sheet->OnOK());
  tool->Serve();
  const std::string boxes = testing::internal::GetCapturedStderr();
  EXPECT_NE(boxes.find("Could not save configuration."), std::string::npos) << boxes;
  EXPECT_FALSE(tool->QuitRequested());
  ASSERT_EQ(Sheet(), sheet);
  EXPECT_EQ(Edit(&Advanced(*sheet), "1041")->text(), "64");

  // The sheet works again: Cancel ends the tool, whose exit code says the settings were not stored.
  sheet->OnCancel();
  ASSERT_TRUE(tool->ServeUntilQuit());
  EXPECT_EQ(tool->End(), EXIT_SVC_REMOTE);
}

// /GUI with a port some other program listens on: the client takes nothing, keeps serving on its
// port with its stored "Port", and the tool reports it, keeps the sheet and ends with a failure.
TEST_F(SettingsToolTest, GuiPortThatIsInUseIsNotTaken) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_TRUE(StartTool({"/GUI", "127.0.0.1", "/p", std::to_string(port)})) << ReadWholeFile(log);
  CParameterProps* sheet = Sheet();
  ASSERT_NE(sheet, nullptr) << ReadWholeFile(log);
  const unsigned busy = looptest::FreeLoopbackPort();
  looptest::PortHolder holder(busy);
  ASSERT_GE(holder.fd, 0);
  SetBandwidth(*sheet, "64");
  Edit(&Advanced(*sheet), "1004")->setText(QString::number(busy));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sheet->OnOK());
  tool->Serve();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Could not save configuration."), std::string::npos) << said;
  EXPECT_NE(said.find("cannot listen on the new port " + std::to_string(busy)), std::string::npos) << said;
  EXPECT_EQ(Sheet(), sheet);
  EXPECT_NE(ReadWholeFile(log).find("cannot listen on the new port " + std::to_string(busy)), std::string::npos)
      << ReadWholeFile(log);

  // Still served where it was, with nothing of the sheet taken or stored.
  const qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port);
  ASSERT_NE(fetched.config, nullptr) << ReadWholeFile(log);
  EXPECT_EQ(fetched.config->m_nPort, static_cast<int>(port));
  EXPECT_EQ(fetched.config->m_nBandwidth, 0);
  char busyHex[16];
  std::snprintf(busyHex, sizeof busyHex, "0x%x", busy);
  EXPECT_EQ(Stored("Port").find(busyHex), std::string::npos) << Stored("Port");

  sheet->OnCancel();
  ASSERT_TRUE(tool->ServeUntilQuit());
  EXPECT_EQ(tool->End(), EXIT_SVC_REMOTE);
}

// /GUI takes the client's address with its port as "host:port", and the port as "/p PORT" or
// "/p:PORT": each reads the running client's settings.
TEST_F(SettingsToolTest, GuiAddressAndPortForms) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const std::string text = std::to_string(port);
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"/GUI", "127.0.0.1:" + text}, std::vector<std::string>{"/GUI", "127.0.0.1", "/p:" + text},
        std::vector<std::string>{"/GUI", "127.0.0.1", "/p", text}}) {
    SCOPED_TRACE(switches.back());
    ASSERT_TRUE(StartTool(switches)) << ReadWholeFile(log);
    CParameterProps* sheet = Sheet();
    ASSERT_NE(sheet, nullptr) << ReadWholeFile(log);
    EXPECT_EQ(sheet->windowTitle(), "Quorvane Client Manager: 127.0.0.1");
    EXPECT_EQ(tool->App().Core().m_nRmtPort, static_cast<int>(port));
    sheet->OnCancel();
    ASSERT_TRUE(tool->ServeUntilQuit());
    EXPECT_EQ(tool->End(), 0);
  }
}

// /GUI whose read fails, the question (string 1066) answered Yes: the sheet shows this machine's
// settings, and OK never stores them onto the client (string 1067), even where a client listens
// at this machine's "Port"; the sheet stays open.
TEST_F(SettingsToolTest, GuiAfterAFailedReadStoresNothing) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const unsigned silent = looptest::FreeLoopbackPort();
  std::vector<std::string> boxes;
  ASSERT_TRUE(StartTool({"/GUI", "127.0.0.1", "/p", std::to_string(silent)}, [&](CQuorWnd& window) {
    return std::make_unique<AnsweringShell>(window, IDYES, boxes);
  }));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Could not read remote configuration. Should the client continue to run?");
  CParameterProps* sheet = Sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(Edit(&Advanced(*sheet), "1004")->text().toStdString(), std::to_string(port));

  SetBandwidth(*sheet, "64");
  ASSERT_TRUE(sheet->OnOK());
  tool->Serve();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], "Could not save configuration.");
  EXPECT_EQ(Sheet(), sheet);
  EXPECT_FALSE(tool->QuitRequested());
  EXPECT_EQ(qvtest::FetchConfiguration(port).config->m_nBandwidth, 0);
}

// /config and /GUI are for administrators: anyone else gets "Operation is not allowed." and the
// program ends without a sheet.
TEST_F(SettingsToolTest, NonAdministratorIsRefused) {
  OpenToOtherUsers();
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"/config"}, std::vector<std::string>{"/GUI", "127.0.0.1", "/p", std::to_string(port)}}) {
    SCOPED_TRACE(switches.front());
    std::vector<std::string> args{qvtest::BinDir() + "qvn32svc"};
    args.insert(args.end(), switches.begin(), switches.end());
    EXPECT_EQ(RunAndWait(AsNobody(args), log), EXIT_SVC_STARTUP);
    EXPECT_NE(ReadWholeFile(log).find("Operation is not allowed."), std::string::npos) << ReadWholeFile(log);
  }
}

// The settings tool started and ended without OK, the real program on a private X server: the
// printers are what the store holds, so "PrinterRevision" stays where the run before left it. The
// print system's default printer changed between two runs moves it once.
TEST_F(SettingsToolTest, ConfigWithoutOkLeavesThePrinterRevision) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  ASSERT_TRUE(cups->AddPrinter("ST_Revision"));
  ASSERT_TRUE(cups->AddPrinter("ST_RevisionOther"));
  ASSERT_TRUE(cups->SetDefault("ST_Revision"));
  qvtest::XvfbDisplay x;
  ASSERT_TRUE(x.Start(dir)) << x.Output();
  const auto runUntilShown = [&] {
    const pid_t program = Spawn({qvtest::BinDir() + "qvn32svc", "/config"}, log);
    EXPECT_TRUE(x.WaitForTitle("Quorvane Client Manager")) << x.TreeText() << ReadWholeFile(log);
    const long long revision = StoredRevision();
    kill(program, SIGTERM);
    EXPECT_NE(WaitForExit(program), -1) << ReadWholeFile(log);
    return revision;
  };
  // The first run lists the scheduler's printers, which the store did not hold yet.
  const long long first = runUntilShown();
  ASSERT_GT(first, 0) << Stored("PrinterRevision") << ReadWholeFile(log);
  EXPECT_EQ(StoredRevision(), first);
  EXPECT_EQ(runUntilShown(), first);
  EXPECT_EQ(StoredRevision(), first);
  ASSERT_TRUE(cups->SetDefault("ST_RevisionOther"));
  EXPECT_EQ(runUntilShown(), first + 1);
  EXPECT_EQ(runUntilShown(), first + 1);
}

// /config while the client runs and the scheduler does not answer (stopped with SIGSTOP): "&Reload"
// of the Assignment page has the client reload off the sheet's thread, so the sheet goes on
// answering (a page that reads the configuration opens at once) while the reload waits; the
// client's reload gives up, and the tool says that it failed (it said that the printers were
// reloaded). Once the scheduler answers, the reload reads the client's list again. With no client
// to ask, the reload fails and says so.
TEST_F(SettingsToolTest, ConfigReloadWhileTheSchedulerHangsLeavesTheSheetAnswering) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("ST_Hang"));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_TRUE(StartTool({"/config"})) << DebugLog();
  CParameterProps* sheet = ServeUntilSheet();
  ASSERT_NE(sheet, nullptr) << DebugLog();
  auto* page = qttest::Child<CAssignment>(sheet, "137");
  page->EnsureInitialised();
  // Serves the tool until the debug log has `line` `times`, at most 30 s.
  const auto serveUntilLogged = [&](const std::string& line, int times = 1) {
    for (int i = 0; i < 600 && CountLogLines(line) < times; ++i) {
      tool->Serve();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return CountLogLines(line);
  };
  const std::string read = "Restoring (1) printers from CArchive stream...";
  const std::string refused = "Could not refresh printer list.";
  const std::string reloaded = "The printers were reloaded";
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  page->OnReload();
  Advanced(*sheet);
  tool->Serve();
  EXPECT_EQ(CountLogLines(refused), 0) << "the sheet waited for the reload: " << DebugLog();
  EXPECT_EQ(serveUntilLogged(refused), 1) << DebugLog();
  EXPECT_EQ(CountLogLines("could not reload its printers and kept them"), 1) << DebugLog();
  EXPECT_EQ(CountLogLines(reloaded), 0) << DebugLog();
  EXPECT_EQ(CountLogLines(read), 0) << DebugLog();
  EXPECT_EQ(Sheet(), sheet);

  scheduler.Thaw();
  page->OnReload();
  EXPECT_EQ(serveUntilLogged(reloaded), 1) << DebugLog();
  EXPECT_EQ(CountLogLines(read), 1) << DebugLog();
  EXPECT_EQ(CountLogLines(refused), 1) << DebugLog();
  EXPECT_EQ(Sheet(), sheet);

  ASSERT_EQ(StopService(), 0);
  page->OnReload();
  EXPECT_EQ(serveUntilLogged(refused, 2), 2) << DebugLog();
  EXPECT_EQ(Sheet(), sheet);
}

// OK in /config while the scheduler does not answer (SIGSTOP): the running service is told, and
// its reload fails; it tries again until the scheduler answers, and then serves the change.
TEST_F(SettingsToolTest, AChangeSavedWhileTheSchedulerHangsReachesTheRunningClientOnceItAnswers) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("ST_Held"));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_TRUE(StartTool({"/config"})) << DebugLog();
  CParameterProps* sheet = ServeUntilSheet();
  ASSERT_NE(sheet, nullptr) << DebugLog();
  ASSERT_TRUE(SetPrinterChecked(*sheet, "ST_Held", false));
  const std::string retry = "is not taken up yet";
  {
    qvtest::FrozenScheduler scheduler(*cups);
    ASSERT_TRUE(scheduler.Freeze());
    ASSERT_TRUE(sheet->OnOK());
    ASSERT_TRUE(tool->ServeUntilQuit());
    EXPECT_EQ(tool->End(), 0);
    EXPECT_TRUE(WaitFor([&] { return CountLogLines(retry) > 0; }, 60)) << DebugLog();
  }
  const auto served = [&] {
    qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port);
    const CPrinterInfo* printer = fetched.config ? fetched.Printer("ST_Held") : nullptr;
    return printer != nullptr && !printer->m_bEnabled;
  };
  EXPECT_TRUE(WaitFor(served, 90)) << DebugLog();
}

// One OK moves the revision by one, in the store and at the service that takes the change up,
// however many printers it changed.
TEST_F(SettingsToolTest, OneOkMovesTheRevisionOnce) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* name : {"ST_One", "ST_Two"}) ASSERT_TRUE(cups->AddPrinter(name));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_TRUE(StartTool({"/config"})) << DebugLog();
  CParameterProps* sheet = ServeUntilSheet();
  ASSERT_NE(sheet, nullptr) << DebugLog();
  const long long revision = StoredRevision();
  ASSERT_GT(revision, 0);
  ASSERT_EQ(ServedRevision(), revision);
  ASSERT_TRUE(SetPrinterChecked(*sheet, "ST_One", false));
  ASSERT_TRUE(SetPrinterChecked(*sheet, "ST_Two", false));

  ASSERT_TRUE(sheet->OnOK());
  ASSERT_TRUE(tool->ServeUntilQuit());
  EXPECT_EQ(tool->End(), 0);
  const auto takenUp = [&] {
    qvtest::FetchedConfiguration now = qvtest::FetchConfiguration(port);
    const CPrinterInfo* one = now.config ? now.Printer("ST_One") : nullptr;
    const CPrinterInfo* two = now.config ? now.Printer("ST_Two") : nullptr;
    return one != nullptr && two != nullptr && !one->m_bEnabled && !two->m_bEnabled;
  };
  ASSERT_TRUE(WaitFor(takenUp, 60)) << DebugLog();
  // The service counts the list it read once its default printer is set as well.
  EXPECT_TRUE(WaitFor([&] { return ServedRevision() == revision + 1; }, 30)) << ServedRevision() << DebugLog();
  EXPECT_EQ(StoredRevision(), revision + 1);
}

// /config started while the scheduler does not answer (stopped with SIGSTOP): the printers are
// read off the program's thread, so the start-up returns to the loop at once (it waited 5 s). A
// scheduler that answers in time brings the sheet; one that stays silent ends the program with
// a box that names the scheduler and what happened (it ended without a word).
TEST_F(SettingsToolTest, ConfigStartedWhileTheSchedulerHangs) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("ST_Start"));
  const struct {
    const char* what;
    bool thaw;
  } cases[] = {{"answers in time", true}, {"stays silent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> boxes;
    qvtest::FrozenScheduler scheduler(*cups);
    ASSERT_TRUE(scheduler.Freeze());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartTool({"/config"}, [&](CQuorWnd& window) {
      return std::make_unique<AnsweringShell>(window, IDOK, boxes);
    })) << DebugLog();
    const auto started = std::chrono::steady_clock::now() - start;
    EXPECT_LT(started, std::chrono::seconds(3)) << DebugLog();
    if (c.thaw) scheduler.Thaw();
    CParameterProps* sheet = ServeUntilSheet();
    if (c.thaw) {
      ASSERT_NE(sheet, nullptr) << DebugLog();
      EXPECT_TRUE(boxes.empty()) << boxes.front();
      sheet->OnCancel();
      ASSERT_TRUE(tool->ServeUntilQuit());
      EXPECT_EQ(tool->End(), 0);
    } else {
      EXPECT_EQ(sheet, nullptr);
      ASSERT_TRUE(tool->ServeUntilQuit());
      ASSERT_EQ(boxes.size(), 1u) << DebugLog();
      EXPECT_NE(boxes[0].find("The printers cannot be read"), std::string::npos) << boxes[0];
      EXPECT_NE(boxes[0].find("did not answer"), std::string::npos) << boxes[0];
      EXPECT_EQ(boxes[0].find("display"), std::string::npos) << boxes[0];
      EXPECT_EQ(tool->End(), EXIT_SVC_STARTUP);
    }
  }
}
