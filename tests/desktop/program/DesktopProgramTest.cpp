// The desktop program as a process, against a private settings store and the private print
// system: per-user settings and printer IDs, a job printed, the switches it takes and ignores,
// and the end after a refused gateway login.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/core/QuorWnd.h"
#include "foundation/modules/QVModVer.h"
#include "platform/system/ProcessNotifier.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/RemoteConfigTestSupport.h"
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
    std::vector<std::string> args{qvtest::BinDir() + "qvreg", "query", key};
    if (name.empty()) args.push_back("/s");
    else args.insert(args.end(), {"/v", name});
    RunAndWait(args, out);
    return ReadWholeFile(out);
  }
};

}  // namespace

// Started without switches (and with /h and /uninstall, which it ignores): the client prints a
// job from the server tool; its printers get their IDs under the user key, and it reports the
// desktop program's specifier.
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
  EXPECT_NE(DebugLog().find("Switch /h ignored"), std::string::npos);
  // The plug-in finds the running client by its window's title.
  EXPECT_TRUE(platform::ProcessNotifier::FindTitle(kHiddenWindowTitle));
  EXPECT_EQ(StopService(), 0);
  EXPECT_FALSE(platform::ProcessNotifier::FindTitle(kHiddenWindowTitle));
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
