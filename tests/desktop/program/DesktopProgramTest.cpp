// The desktop program as a process, against a private settings store and the private print
// system: per-user settings and printer IDs, a job printed, the switches it takes and ignores,
// and the end after a refused gateway login.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/QuorWnd.h"
#include "app/service/ServiceInstaller.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/modules/QVModVer.h"
#include "platform/system/ProcessNotifier.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/RemoteConfigTestSupport.h"
#include "support/SchedulerStandInTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

// The per-user builds keep their settings and printer IDs in the user's low-integrity branch.
constexpr const char* kUserClientKey = "HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client";

class DesktopProgramTest : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }
  void TearDown() override {
    if (channelHost > 0) {
      kill(channelHost, SIGKILL);
      waitpid(channelHost, nullptr, 0);
    }
    ServiceTest::TearDown();
  }
  static std::string Program() { return qvtest::BinDir() + "qvnclnt32"; }

  // Starts the desktop program with `switches` and waits until it answers on its port.
  bool StartDesktop(const std::vector<std::string>& switches = {}) {
    std::vector<std::string> args{Program()};
    args.insert(args.end(), switches.begin(), switches.end());
    return StartProgram(std::move(args));
  }
  // Runs the desktop program with `switches` to its end; its exit code (-1: it did not end in 20 s).
  int RunDesktop(const std::vector<std::string>& switches) {
    std::vector<std::string> args{Program()};
    args.insert(args.end(), switches.begin(), switches.end());
    const pid_t pid = Spawn(args, log);
    const int status = WaitForExit(pid, 20000);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Stored(const std::string& key, const std::string& name = {}) {
    const auto out = dir / "qvreg.txt";
    fs::remove(out);
    std::vector<std::string> args{qvtest::BinDir() + "qvreg", "query", key};
    if (name.empty()) args.push_back("/s");
    else args.insert(args.end(), {"/v", name});
    RunAndWait(args, out);
    return ReadWholeFile(out);
  }

  // The channel host with the client library, when a test starts one.
  pid_t channelHost = -1;
};

}  // namespace

// Started without switches (and with /h and /uninstall, which it ignores): the client prints a
// job from the server tool; its printers get their IDs under the user key, and it reports the
// desktop program's specifier and the renderer's version.
TEST_F(DesktopProgramTest, PrintsAJobWithItsPrintersUnderTheUserKey) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Desk_Capture"));
  ASSERT_TRUE(cups->SetDefault("Desk_Capture"));
  ASSERT_TRUE(StartDesktop({"/h", "/uninstall", "/whatever"})) << ReadWholeFile(log);

  const std::string job(5000, 'D');
  const auto file = dir / "job.prn";
  std::ofstream(file, std::ios::binary) << job;
  ASSERT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "raw", file.string()},
                       QueryOutput()),
            0)
      << ReadWholeFile(QueryOutput());
  std::string captured;
  for (int i = 0; i < 600 && captured != job; ++i) {
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("Desk_Capture-", 0) == 0) captured = ReadWholeFile(entry.path());
    if (captured != job) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured, job);

  EXPECT_NE(Stored(kUserClientKey).find("Desk_Capture"), std::string::npos) << Stored(kUserClientKey);
  // Read as the settings tool reads it: with the client's own versions and specifier.
  CConfiguration::SetSettingsGuiMode(TRUE);
  const qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port, DebugLog());
  CConfiguration::SetSettingsGuiMode(FALSE);
  ASSERT_NE(fetched.config, nullptr);
  EXPECT_EQ(fetched.config->m_pModVer->m_nClientSpecifier, 1);
  // With the renderer library it loaded beside it, whose version the settings show.
  EXPECT_FALSE(fetched.config->m_pModVer->m_strViewerVersion.empty());
  EXPECT_EQ(fetched.config->m_pModVer->GetViewerDescription(),
            "QVView.dll " + fetched.config->m_pModVer->m_strViewerVersion);
  EXPECT_NE(DebugLog().find("Switch /h ignored"), std::string::npos);
  // The plug-in finds the running program by its window's title and class.
  const char* desktopClass = HiddenWindowClass(ClientBuild::Desktop);
  EXPECT_TRUE(platform::ProcessNotifier::FindTitle(kHiddenWindowTitle, desktopClass));
  EXPECT_EQ(StopService(), 0);
  EXPECT_FALSE(platform::ProcessNotifier::FindTitle(kHiddenWindowTitle, desktopClass));
}

// The client library runs in a host program of the same user (a remote-desktop client), its hidden
// window under the title the desktop program's has: a plain start of the desktop program is no
// second start of it. The program starts and listens beside the library; a second start of the
// program hands over to the program, never to the library; and a save of the program's printers
// still reaches the library.
TEST_F(DesktopProgramTest, StartsBesideTheLibraryInAHostAndHandsOverOnlyToItself) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const unsigned hostPort = looptest::FreeLoopbackPort();
  channelHost = Spawn({qvtest::BinDir() + "qvchannelhost", "--port", std::to_string(hostPort),
                       qvtest::BinDir() + "libQVClnt.so"},
                      dir / "host.txt");
  ASSERT_GT(channelHost, 0);
  const auto hostAnswers = [&] {
    return RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(hostPort), "--timeout", "2000",
                       "packetsize"},
                      dir / "host-query.txt") == 0;
  };
  bool hostUp = false;
  for (int i = 0; i < 200 && !(hostUp = hostAnswers()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(hostUp) << ReadWholeFile(dir / "host.txt");

  const std::string libraryAsked = "Settings sheet asked for (IDM_CONFIGURATION)";
  ASSERT_TRUE(StartDesktop()) << ReadWholeFile(log) << DebugLog();
  EXPECT_EQ(CountLogLines("The client already runs for this user"), 0) << DebugLog();

  EXPECT_EQ(RunDesktop({}), 0) << ReadWholeFile(log);
  EXPECT_EQ(CountLogLines("The client already runs for this user"), 1) << DebugLog();
  // The running program takes the request (without a display it says it cannot show the sheet).
  const auto programAsked = [&] {
    return CountLogLines("Opening the settings at page 0") + CountLogLines("No desktop: the settings cannot be shown");
  };
  for (int i = 0; i < 200 && programAsked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(programAsked(), 1) << DebugLog();
  EXPECT_EQ(CountLogLines(libraryAsked), 0) << DebugLog();

  // The program stores its settings and printers: the library hears of it and reloads.
  qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port, DebugLog());
  ASSERT_NE(fetched.config, nullptr);
  EXPECT_EQ(qvtest::PutConfiguration(port, qvtest::ArchiveOf(fetched)), 1) << DebugLog();
  const std::string reload = "Received configuration changed event";
  for (int i = 0; i < 200 && CountLogLines(reload) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(CountLogLines(reload), 1) << DebugLog();

  EXPECT_TRUE(hostAnswers());
  EXPECT_EQ(StopService(), 0);
  kill(channelHost, SIGTERM);
  const int hostStatus = WaitForExit(channelHost, 20000);
  if (hostStatus != -1) channelHost = -1;
  EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0) << ReadWholeFile(dir / "host.txt");
}

// "PTSPort" of the user key travels with the configuration and survives a save of the settings.
TEST_F(DesktopProgramTest, PtsPortSurvivesASave) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("PTSPort", "REG_SZ", "COM7:9100", kUserClientKey);
  ASSERT_TRUE(StartDesktop()) << ReadWholeFile(log);
  qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port, DebugLog());
  ASSERT_NE(fetched.config, nullptr);
  EXPECT_EQ(fetched.config->m_strReserved, "COM7:9100");
  fetched.config->m_nBandwidth = 64000;
  EXPECT_EQ(qvtest::PutConfiguration(port, qvtest::ArchiveOf(fetched)), 1) << DebugLog();
  const std::string stored = Stored(kUserClientKey);
  EXPECT_NE(stored.find("COM7:9100"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Bandwidth"), std::string::npos) << stored;
  EXPECT_EQ(StopService(), 0);
}

// /install applies /e1 and ends without listening; /rr has a running client reload its printers
// and ends, and fails when no client runs.
TEST_F(DesktopProgramTest, InstallAndReloadEndTheProgram) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EXPECT_EQ(RunDesktop({"/install", "/e1"}), 0) << ReadWholeFile(log);
  EXPECT_NE(Stored("HKLM\\SOFTWARE\\Quorvane\\Client", "DefPrintState").find("0x1"), std::string::npos);
  EXPECT_NE(Query("packetsize"), 0);
  EXPECT_EQ(RunDesktop({"/rr"}), 11) << ReadWholeFile(log);

  ASSERT_TRUE(StartDesktop()) << ReadWholeFile(log);
  EXPECT_EQ(RunDesktop({"/rr"}), 0) << ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
}

// Neither settings store can be opened (their directory cannot be made): the user is told "Error
// opening registry." (on stderr without a display) and the program ends before it listens.
TEST_F(DesktopProgramTest, NoSettingsStoreEndsTheProgramWithItsText) {
  setenv("QV_REGISTRY_DIR", ("/proc/qv-no-store-" + std::to_string(getpid())).c_str(), 1);
  EXPECT_EQ(RunDesktop({}), 9) << ReadWholeFile(log);
  const std::string output = ReadWholeFile(log);
  EXPECT_NE(output.find("Error opening registry."), std::string::npos) << output;
  EXPECT_NE(output.find("Neither settings store can be opened"), std::string::npos) << output;
  EXPECT_EQ(output.find("no listener"), std::string::npos) << output;
}

// A gateway that refuses the login, or answers what no gateway answers: the user is told why,
// and the program ends.
TEST_F(DesktopProgramTest, AGatewayThatRefusesTheLoginEndsTheProgramWithItsText) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  struct Case {
    const char* answer;
    const char* text;
  };
  // The per-user settings: the first run has moved the machine's to the user key.
  for (const Case& c : {Case{"0", "The server rejected the connection."}, Case{"5", "Unknown response from server."}}) {
    SCOPED_TRACE(c.answer);
    const unsigned gatewayPort = looptest::FreeLoopbackPort();
    SetValue("ConnMode", "REG_DWORD", "1", kUserClientKey);
    SetValue("ConnServer", "REG_SZ", "127.0.0.1", kUserClientKey);
    SetValue("ConnPort", "REG_DWORD", std::to_string(gatewayPort), kUserClientKey);
    SetValue("ConnUID", "REG_DWORD", "4711", kUserClientKey);
    SetValue("ConnAuthKey", "REG_DWORD", "4660", kUserClientKey);
    const auto gatewayOut = dir / (std::string("gateway") + c.answer + ".txt");
    const pid_t gateway = Spawn({qvtest::BinDir() + "qvserver", "--timeout", "30000", "gateway", "--listen",
                                 std::to_string(gatewayPort), "--uid", "4711", "--key", "0x1234",
                                 "--answer", c.answer},
                                gatewayOut);
    for (int i = 0; i < 200 && ReadWholeFile(gatewayOut).find("listening") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(RunDesktop({}), 10) << ReadWholeFile(log) << ReadWholeFile(gatewayOut);
    EXPECT_NE(ReadWholeFile(log).find(c.text), std::string::npos) << ReadWholeFile(log);
    kill(gateway, SIGKILL);
    waitpid(gateway, nullptr, 0);
  }
}

// /clearCache in both programs: exit 0 when the cached printer IDs were cleared, and a code of its
// own with the reason on stderr when the print system could not be asked which printers exist: it
// did not answer, or answered with an error. Then every stored entry stays.
TEST_F(DesktopProgramTest, ClearCacheExitsWithWhatItDid) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  enum class PrintSystem { Answers, None, Errors };
  struct Case {
    const char* program;
    PrintSystem printSystem;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"qvnclnt32", PrintSystem::Answers, 0, "The cached printer IDs were cleared."},
      {"qvn32svc", PrintSystem::Answers, 0, "The cached printer IDs were cleared."},
      {"qvnclnt32", PrintSystem::None, EXIT_SVC_CLEAR_CACHE, "did not answer"},
      {"qvn32svc", PrintSystem::None, EXIT_SVC_CLEAR_CACHE, "did not answer"},
      {"qvnclnt32", PrintSystem::Errors, EXIT_SVC_CLEAR_CACHE, "answered with an error"},
      {"qvn32svc", PrintSystem::Errors, EXIT_SVC_CLEAR_CACHE, "answered with an error"},
  };
  qvtest::SchedulerStandIn errors(cups->Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + "-clear.sock");
  ASSERT_TRUE(errors.Listening());
  errors.AnswerErrors();
  const std::string scheduler = getenv("CUPS_SERVER");
  const std::vector<std::string> keys{"HKLM\\SOFTWARE\\Quorvane\\Client", kUserClientKey};
  // How many of the two keys (the service's, the desktop program's) still hold the entry.
  const auto stillStored = [&] {
    int n = 0;
    for (const std::string& key : keys) n += Stored(key, "PName_9").find("Clear_Gone") != std::string::npos ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.printSystem == PrintSystem::Answers ? " with" : " without") +
                 " a print system" + (c.printSystem == PrintSystem::Errors ? " (it answers errors)" : ""));
    // Entries of printers that are gone, as the cache keeps them: cleared only when the print
    // system says which printers exist.
    for (const std::string& key : keys) {
      SetValue("PName_9", "REG_SZ", "Clear_Gone,1", key);
      SetValue("PType_9", "REG_SZ", ",", key);
    }
    if (c.printSystem == PrintSystem::None) setenv("CUPS_SERVER", (dir / "no-scheduler.sock").c_str(), 1);
    if (c.printSystem == PrintSystem::Errors) setenv("CUPS_SERVER", errors.Socket().c_str(), 1);
    fs::remove(log);
    const pid_t pid = Spawn({qvtest::BinDir() + c.program, "/clearCache"}, log);
    const int status = WaitForExit(pid, 20000);
    setenv("CUPS_SERVER", scheduler.c_str(), 1);
    ASSERT_NE(status, -1) << ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << ReadWholeFile(log);
    const std::string said = c.printSystem == PrintSystem::Answers ? DebugLog() : ReadWholeFile(log);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(ReadWholeFile(log).find("Start-up failed"), std::string::npos) << ReadWholeFile(log);
    EXPECT_EQ(stillStored(), c.printSystem == PrintSystem::Answers ? 1 : 2) << DebugLog();
  }
}

// Without a display (and no platform asked for) every command line that would only show the
// settings says so on stderr and ends at once, instead of showing them where nobody sees them.
TEST_F(DesktopProgramTest, SettingsWithoutADisplayEndAtOnce) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* value = getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  const std::vector<std::vector<std::string>> commandLines = {
      {"qvnclnt32", "/config"},
      {"qvn32svc", "/config"},
      {"qvn32svc", "/GUI", "127.0.0.1:" + std::to_string(port)},
  };
  for (const std::vector<std::string>& commandLine : commandLines) {
    SCOPED_TRACE(commandLine[0] + " " + commandLine[1]);
    std::vector<std::string> args = commandLine;
    args[0] = qvtest::BinDir() + args[0];
    fs::remove(log);
    const pid_t pid = Spawn(args, log);
    const int status = WaitForExit(pid, 20000);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_NE(status, -1) << "still running after 20 s: " << ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), EXIT_SVC_STARTUP);
    EXPECT_NE(ReadWholeFile(log).find("No display to show the settings on"), std::string::npos) << ReadWholeFile(log);
  }
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// The desktop program logs in to the gateway with the key of the user's own settings. A key kept
// for the machine (the service's, where only it may read it) is not the user's: without a key of
// its own the program says so and does not log in, and goes on listening.
TEST_F(DesktopProgramTest, GatewayLoginTakesTheKeyOfTheUsersOwnSettings) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const unsigned gatewayPort = looptest::FreeLoopbackPort();
  SetValue("ConnMode", "REG_DWORD", "1", kUserClientKey);
  SetValue("ConnServer", "REG_SZ", "127.0.0.1", kUserClientKey);
  SetValue("ConnPort", "REG_DWORD", std::to_string(gatewayPort), kUserClientKey);
  SetValue("ConnUID", "REG_DWORD", "4711", kUserClientKey);
  SetValue("ConnAuthKey", "REG_DWORD", "4660");  // the machine's
  const auto gatewayOut = dir / "gateway.txt";
  const pid_t gateway = Spawn({qvtest::BinDir() + "qvserver", "--timeout", "30000", "gateway", "--listen",
                               std::to_string(gatewayPort), "--uid", "4711", "--key", "0x1234", "--connections", "2"},
                              gatewayOut);
  for (int i = 0; i < 200 && ReadWholeFile(gatewayOut).find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(StartDesktop()) << ReadWholeFile(log);
  EXPECT_NE(ReadWholeFile(log).find("No connection-service key (\"ConnAuthKey\") in the user's settings"),
            std::string::npos)
      << ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
  EXPECT_EQ(ReadWholeFile(gatewayOut).find("login"), std::string::npos) << ReadWholeFile(gatewayOut);

  SetValue("ConnAuthKey", "REG_DWORD", "4660", kUserClientKey);
  ASSERT_TRUE(StartDesktop()) << ReadWholeFile(log);
  std::string seen;
  for (int i = 0; i < 400 && seen.find("(accepted)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ReadWholeFile(gatewayOut);
  }
  EXPECT_NE(seen.find("login 67120000 34120000 (accepted)"), std::string::npos) << seen;
  EXPECT_EQ(StopService(), 0);
  kill(gateway, SIGKILL);
  waitpid(gateway, nullptr, 0);
}
