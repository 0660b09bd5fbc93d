#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/ProcessNotifier.h"
#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ServerEndTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The ICA host stand-in with the plug-in and the real client library beside it, in the test's own
// folder, against the private print system.
class IcaHostEndToEndTest : public qvtest::ChannelHostTest {
 protected:
  fs::path Folder() const { return dir / "ica"; }
  // Copies the build's `file` (under bin/) beside the plug-in, as `name` when given.
  void PutBesidePlugin(const std::string& file, const std::string& name = {}) {
    fs::create_directories(Folder());
    fs::copy_file(qvtest::BinDir() + file, Folder() / (name.empty() ? fs::path(file).filename().string() : name),
                  fs::copy_options::overwrite_existing);
  }
  // Starts qvicahost with the plug-in (and, with `inProcess`, the client library) beside it.
  bool StartIcaHost(const std::vector<std::string>& options = {}, bool inProcess = true) {
    for (const char* file : {"qvicahost", "libQVClnICA.so"}) PutBesidePlugin(file);
    if (inProcess)
      for (const char* file : {"libQVClnt.so", "libQVView.so"}) PutBesidePlugin(file);
    return StartHostProgram(HostArguments(options));
  }
  std::vector<std::string> HostArguments(const std::vector<std::string>& options) const {
    std::vector<std::string> args{(Folder() / "qvicahost").string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((Folder() / "libQVClnICA.so").string());
    return args;
  }
  // Switches the plug-in's log on at every level into PluginLogPath().
  void EnablePluginLog() {
    const std::string key = "HKLM\\Software\\Quorvane\\QVClnICA";
    SetValue("DebugLevel", "REG_DWORD", "7", key);
    SetValue("DebugFile", "REG_SZ", PluginLogPath().string(), key);
  }
  fs::path PluginLogPath() const { return dir / "plugin.log"; }
  std::string PluginLog() const {
    const std::string raw = qvtest::ReadWholeFile(PluginLogPath());
    return raw.size() < 2 ? std::string() : platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
  }
  // The host's output, the plug-in's log and the client's debug log.
  std::string Diagnostics() const {
    return qvtest::ReadWholeFile(log) + "\n-- plug-in --\n" + PluginLog() + "\n-- client --\n" + DebugLog();
  }
  // The service program listening on a port of its own (the client's "Port", where the plug-in
  // finds it), its output in ClientOutput(); false when it does not listen within 10 s.
  bool StartListeningClient() {
    const unsigned clientPort = looptest::FreeLoopbackPort();
    SetValue("Port", "REG_DWORD", std::to_string(clientPort));
    desktop = Spawn({qvtest::BinDir() + "qvn32svc"}, ClientOutput());
    for (int i = 0; i < 200; ++i) {
      const int fd = qvtest::ConnectLoopback(clientPort, 1);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  fs::path ClientOutput() const { return dir / "client.txt"; }
  void TearDown() override {
    if (desktop > 0) {
      kill(desktop, SIGKILL);
      waitpid(desktop, nullptr, 0);
    }
    ChannelHostTest::TearDown();
  }
  pid_t desktop = -1;
};

// The same, with jobs from the test's own server end, plain or inside TLS.
class IcaHostServerEndTest : public qvtest::ServerEndTest<IcaHostEndToEndTest> {};

// The print server drives the plug-in through the ICA host as it drives the service program:
// raw jobs of commands 13 and 7 and a spool file arrive byte for byte at the capture printer, and
// the printer list comes back; also with writes of 64 bytes, so every reply takes many frames.
TEST_F(IcaHostEndToEndTest, ServerPrintsThroughThePluginAndTheInProcessLibrary) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* maxWrite : {"2048", "69"}) {
    SCOPED_TRACE(maxWrite);
    const std::string printer = std::string("ICA_Capture_") + maxWrite;
    ASSERT_TRUE(cups->AddPrinter(printer));
    ASSERT_TRUE(cups->SetDefault(printer));
    ASSERT_TRUE(StartIcaHost({"--max-write", maxWrite})) << qvtest::ReadWholeFile(log);

    PrintJobsAndCompare(cups->OutputDir(), printer);

    ASSERT_EQ(Send({"list", "--wide"}), 0) << qvtest::ReadWholeFile(QueryOutput());
    EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos)
        << qvtest::ReadWholeFile(QueryOutput());

    const int status = StopService();
    ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
  }
}

// The ICA client ends without DriverClose while the library runs: the plug-in stops the library
// through its interface while the library's own objects are still there (the library is stopped
// once, with success), and the process ends normally.
TEST_F(IcaHostEndToEndTest, ClientEndingWithoutDriverCloseStopsTheLibraryFirst) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("ICA_NoClose"));
  ASSERT_TRUE(cups->SetDefault("ICA_NoClose"));
  EnablePluginLog();
  EnableDebugLog();
  ASSERT_TRUE(StartIcaHost({"--no-close"})) << qvtest::ReadWholeFile(log);
  const std::string job = WriteJob("raw", 5000, 5);
  EXPECT_EQ(Send({"raw", (dir / "raw").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_EQ(Captured(cups->OutputDir(), "ICA_NoClose", 1), std::vector<std::string>{job});

  const int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << Diagnostics();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Diagnostics();
  EXPECT_NE(PluginLog().find("Cleanup"), std::string::npos) << Diagnostics();
  EXPECT_EQ(PluginLog().find("FinalizeDll on Quorvane Client failed"), std::string::npos) << Diagnostics();
  EXPECT_EQ(CountLogLines("FinalizeDLL"), 1) << Diagnostics();
}

}  // namespace

// Without the client library the plug-in talks to the client listening on localhost (here the
// service program, a system account's listener in an installation, the same user's here): the
// same jobs arrive byte for byte, one TCP connection each.
TEST_F(IcaHostEndToEndTest, ServerPrintsThroughThePluginAndTheListeningClient) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "ICA_Tcp_Capture";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartListeningClient()) << qvtest::ReadWholeFile(ClientOutput());
  ASSERT_TRUE(StartIcaHost({}, false)) << qvtest::ReadWholeFile(log);
  PrintJobsAndCompare(cups->OutputDir(), printer);
  ASSERT_EQ(Send({"list", "--wide"}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos);
}

// The server ends right behind a job's last packet, plain and inside TLS: the plug-in closes its
// connection to the client right behind the packet's data, and the job prints each time, with a
// true line, through the in-process library and through the listening client alike. The
// listening client stopped (SIGTERM) right behind a whole job's last packet prints it, and its
// server, still waiting, gets the last acknowledgement (1) through the plug-in.
TEST_F(IcaHostServerEndTest, EndRightBehindTheLastPacketPrintsTheJobEveryTime) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_NO_FATAL_FAILURE(PrepareJobs(*cups, "ICA_End"));
  EnableDebugLog();
  constexpr int kRounds = 3;
  const qvtest::Bytes data = qvtest::JobData(90000, 9);
  const std::vector<qvtest::Bytes> packets = qvtest::JobPackets(data, 30000);
  // The listening client first: the plug-in uses the library once it lies beside it.
  for (const bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in-process library" : "listening client");
    if (!inProcess) {
      ASSERT_TRUE(StartListeningClient()) << qvtest::ReadWholeFile(ClientOutput());
    }
    ASSERT_TRUE(StartIcaHost({}, inProcess)) << qvtest::ReadWholeFile(log);
    for (const bool tls : {false, true}) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(tls ? "close_notify and socket closed" : "socket closed") + ", round " +
                     std::to_string(round));
        EXPECT_EQ(qvtest::SendJobEndingBehindItsLastPacket(port, tls ? &certs : nullptr, packets,
                                                           qvtest::ServerEnding::kClose),
                  0);
      }
    }
    qvtest::ExpectEveryJobPrinted(inProcess ? log : ClientOutput(), *cups, "ICA_End", 2 * kRounds, data);
    // The plug-in serves one connection at a time: one job per stop of the listening client.
    for (const bool tls : {false, true}) {
      if (inProcess) break;
      SCOPED_TRACE(tls ? "client stopped, inside TLS" : "client stopped, plain");
      fs::resize_file(ClientOutput(), 0);
      const qvtest::Bytes whole = qvtest::JobData(500000, 11);
      std::vector<int> answers;
      EXPECT_EQ(SendWholeJobsThenStop(*cups, {{tls, true}}, whole, answers, &desktop), 0)
          << qvtest::ReadWholeFile(ClientOutput());
      EXPECT_EQ(answers, std::vector<int>{1}) << Diagnostics();
      qvtest::ExpectEveryJobPrinted(ClientOutput(), *cups, "ICA_End", 1, whole);
      if (!tls) {
        ASSERT_TRUE(StartListeningClient()) << qvtest::ReadWholeFile(ClientOutput());
      }
    }
    ASSERT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
  }
}

namespace {

constexpr const char* kDesktopTitle = ".qline Client [Hidden]";

// The plug-in without a usable client library, beside the desktop program qvnclnt32 that it
// starts itself (on the offscreen platform). The test finds the started program as the plug-in
// does, by its hidden window's title in the test's own runtime folder, and ends it.
class IcaDesktopFallBackTest : public IcaHostEndToEndTest {
 protected:
  void SetUp() override {
    IcaHostEndToEndTest::SetUp();
    if (const char* platform = std::getenv("QT_QPA_PLATFORM")) savedPlatform = platform;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    for (const pid_t pid : RunningCopies()) EXPECT_TRUE(End(pid)) << "process " << pid;
    if (channelHost > 0) {
      kill(channelHost, SIGKILL);
      waitpid(channelHost, nullptr, 0);
    }
    if (savedPlatform) setenv("QT_QPA_PLATFORM", savedPlatform->c_str(), 1);
    else unsetenv("QT_QPA_PLATFORM");
    IcaHostEndToEndTest::TearDown();
  }

  fs::path Program() const { return Folder() / "qvnclnt32"; }

  // Starts qvicahost and waits up to `maxSeconds` until the client answers through it (the
  // plug-in's open waits for the program it starts).
  bool StartIcaHostWithin(int maxSeconds) {
    for (const char* file : {"qvicahost", "libQVClnICA.so"}) PutBesidePlugin(file);
    service = Spawn(HostArguments({}), log);
    if (service <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query("packetsize") == 0) return true;
      if (WaitForExit(service, 0) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Processes that registered the desktop program's title in this test's runtime folder (one
  // entry per process, named by its ID) and run this test's copy of the program.
  std::vector<pid_t> TitledCopies() const {
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (const unsigned char c : std::string(kDesktopTitle)) name += {kHex[c >> 4], kHex[c & 15]};
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtimeDir / "titles" / name, ec)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
      if (pid > 0 && RunsThisCopy(pid)) found.push_back(pid);
    }
    return found;
  }
  // Every process running this test's copy of the program, titled or not.
  std::vector<pid_t> RunningCopies() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
      if (pid > 0 && RunsThisCopy(pid)) found.push_back(pid);
    }
    return found;
  }
  bool RunsThisCopy(pid_t pid) const {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::weakly_canonical(Program(), ec) && !Ended(pid);
  }
  // Gone, or a zombie that nobody has reaped yet (the program is no child of the test).
  static bool Ended(pid_t pid) {
    const std::string stat = qvtest::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
  }
  // SIGTERM, and SIGKILL when the program has not ended 20 s later; true when SIGTERM ended it.
  static bool End(pid_t pid) {
    if (kill(pid, SIGTERM) != 0) return true;
    for (int i = 0; i < 400; ++i) {
      if (Ended(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    return false;
  }

  // The desktop program (with the renderer) beside the plug-in, on a port of its own, printing on
  // `printer`, the default of `scheduler`; both logs on.
  void PrepareFallBack(qvtest::PrivateCups& scheduler, const std::string& printer) {
    ASSERT_TRUE(scheduler.AddPrinter(printer));
    ASSERT_TRUE(scheduler.SetDefault(printer));
    SetValue("Port", "REG_DWORD", std::to_string(looptest::FreeLoopbackPort()));
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
    EnablePluginLog();
    for (const char* file : {"qvnclnt32", "libQVView.so"}) PutBesidePlugin(file);
  }
  // Starts the channel host with the client library on a port of its own and waits until the
  // library answers through it.
  bool StartChannelHost() {
    const unsigned hostPort = looptest::FreeLoopbackPort();
    channelHost = Spawn({qvtest::BinDir() + "qvchannelhost", "--port", std::to_string(hostPort), LibraryPath()},
                        dir / "channelhost.txt");
    if (channelHost <= 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(hostPort), "--timeout", "2000",
                      "packetsize"},
                     dir / "channelhost-query.txt") == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::optional<std::string> savedPlatform;
  pid_t channelHost = -1;
};

}  // namespace

// Without the client library, and with nothing on the client's port, the plug-in starts the
// desktop program found beside it, waits for its window and prints through it: the server's jobs
// arrive byte for byte, and the list comes back. Then with a client library whose start fails,
// the plug-in finds that program listening and starts no second one.
TEST_F(IcaDesktopFallBackTest, ServerPrintsThroughTheDesktopProgramThePluginStarted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!fs::exists(qvtest::BinDir() + "qvnclnt32")) GTEST_SKIP() << "the desktop program is not built (no toolkit)";
  const std::string printer = "ICA_Desktop_Capture";
  ASSERT_NO_FATAL_FAILURE(PrepareFallBack(*cups, printer));

  ASSERT_TRUE(StartIcaHostWithin(120)) << Diagnostics();
  const std::vector<pid_t> started = TitledCopies();
  ASSERT_EQ(started.size(), 1u) << Diagnostics();
  EXPECT_NE(PluginLog().find("Creating process: \"" + Program().string() + "\""), std::string::npos) << PluginLog();
  EXPECT_NE(PluginLog().find("Client successfully started"), std::string::npos) << PluginLog();

  PrintJobsAndCompare(cups->OutputDir(), printer);
  ASSERT_EQ(Send({"list", "--wide"}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos)
      << qvtest::ReadWholeFile(QueryOutput());
  int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << Diagnostics();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Diagnostics();

  PutBesidePlugin("icafakes/init-fails-code/libQVClnt.so", "libQVClnt.so");
  ASSERT_TRUE(StartIcaHostWithin(60)) << Diagnostics();
  const std::string again = WriteJob("again", 50000, 4);
  EXPECT_EQ(Send({"raw", (dir / "again").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
  const std::vector<std::string> captured = Captured(cups->OutputDir(), printer, 4);
  EXPECT_NE(std::find(captured.begin(), captured.end(), again), captured.end());
  EXPECT_EQ(TitledCopies(), started);
  const std::string pluginLog = PluginLog();
  std::size_t starts = 0;
  for (std::size_t at = 0; (at = pluginLog.find("Creating process: ", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u) << pluginLog;
  status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Diagnostics();

  // The started program outlives the plug-in, and ends as a desktop program ends.
  EXPECT_TRUE(platform::ProcessNotifier::FindTitle(kDesktopTitle));
  EXPECT_TRUE(End(started.front()));
  EXPECT_FALSE(platform::ProcessNotifier::FindTitle(kDesktopTitle));
}

// The client library runs in a host of its own for this user (a second remote-desktop client), its
// hidden window under the title of the desktop program's, while this ICA client has no library it
// can use: the plug-in starts the desktop program, which starts beside the library instead of
// handing over to it, waits for the program's window and prints through it.
TEST_F(IcaDesktopFallBackTest, FallBackWorksWhileTheLibraryRunsInAnotherHost) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!fs::exists(qvtest::BinDir() + "qvnclnt32")) GTEST_SKIP() << "the desktop program is not built (no toolkit)";
  const std::string printer = "ICA_Beside_Capture";
  ASSERT_NO_FATAL_FAILURE(PrepareFallBack(*cups, printer));
  ASSERT_TRUE(StartChannelHost()) << qvtest::ReadWholeFile(dir / "channelhost.txt");

  ASSERT_TRUE(StartIcaHostWithin(120)) << Diagnostics();
  EXPECT_EQ(TitledCopies().size(), 1u) << Diagnostics();
  EXPECT_NE(PluginLog().find("Client successfully started"), std::string::npos) << PluginLog();
  const std::string job = WriteJob("beside", 30000, 6);
  EXPECT_EQ(Send({"raw", (dir / "beside").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_EQ(Captured(cups->OutputDir(), printer, 1), std::vector<std::string>{job});
  EXPECT_EQ(CountLogLines("The client already runs for this user"), 0) << DebugLog();
  EXPECT_EQ(CountLogLines("Settings sheet asked for"), 0) << DebugLog();
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Diagnostics();
}

namespace {

// Session in session through qvicahostnamespace {

// Session in session through qvicahost: the plug-in beside a session library that places it in
// an ICA session and an outer channel library (a fake that answers each write on the next read
// with "ack:" and the bytes written), with "SISActive" 1 for the user; the print channel on the
// test's port, the session channel on a second one.
class IcaSessionInSessionTest : public IcaHostEndToEndTest {
 protected:
  void SetUp() override {
    IcaHostEndToEndTest::SetUp();
    setenv("QV_FAKE_CHANNEL_LOG", ChannelLogPath().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_FAKE_CHANNEL_LOG");
    IcaHostEndToEndTest::TearDown();
  }
  fs::path ChannelLogPath() const { return dir / "channel.txt"; }

  bool StartSessionHost() {
    for (const char* file : {"qvicahost", "libQVClnICA.so", "icafakes/session-ica/libWFAPI.so"})
      PutBesidePlugin(file);
    PutBesidePlugin("icafakes/channel/libFakeChannel.so", "libQVICAW32.so");
    SetValue("SISActive", "REG_DWORD", "1", "HKCU\\Software\\Quorvane\\QVClnICA");
    EnablePluginLog();
    sessionPort = looptest::FreeLoopbackPort();
    service = Spawn(HostArguments({"--session-port", std::to_string(sessionPort)}), log);
    for (int i = 0; i < 600 && service > 0; ++i) {
      if (qvtest::ReadWholeFile(log).find("for DURODOZ") != std::string::npos) return true;
      if (WaitForExit(service, 0) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends `bytes` on a new connection to `to` in pieces (a pause after each), reads until
  // `done` holds for what came back or 30 s pass without data, and closes the connection.
  static std::string Exchange(unsigned to, const std::vector<std::string>& pieces,
                              const std::function<bool(const std::string&)>& done) {
    const int fd = qvtest::ConnectLoopback(to, 30);
    if (fd < 0) return "(no connection)";
    for (const std::string& piece : pieces) {
      for (std::size_t sent = 0; sent < piece.size();) {
        const ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string received;
    char buffer[65536];
    for (ssize_t n; !done(received) && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return received;
  }

  // The bytes the outer library echoed, without its "ack:" before each write; empty when the
  // replies are not such echoes.
  static std::string Echoed(const std::string& replies) {
    std::string bytes;
    for (std::size_t at = 0; at < replies.size();) {
      if (replies.compare(at, 4, "ack:") != 0) return {};
      at += 4;
      const std::size_t next = std::min(replies.find("ack:", at), replies.size());
      bytes.append(replies, at, next - at);
      at = next;
    }
    return bytes;
  }

  unsigned sessionPort = 0;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

}  // namespace

// The server's bytes on the print channel reach the outer session's channel library unchanged,
// in messages of the blocks the host read, and its replies come back to the server; a request
// for the client's protocol type (class 16) on the session channel is answered by the plug-in
// with the outer session's type as the library gave it (2 bytes), also when it arrives in two
// pieces.
TEST_F(IcaSessionInSessionTest, JobRelayedToTheOuterSessionAndClass16Answered) {
  ASSERT_TRUE(StartSessionHost()) << Diagnostics();

  // Job bytes without a colon, so that each "ack:" in the replies starts an echo.
  std::string job(200000, '\0');
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>((i * 31 + (i >> 9)) % 251);
  std::replace(job.begin(), job.end(), ':', ';');
  const std::string replies =
      Exchange(port, {job.substr(0, 70000), job.substr(70000)}, [&](const std::string& r) {
        return Echoed(r).size() >= job.size();
      });
  EXPECT_TRUE(Echoed(replies) == job) << replies.size() << " bytes of replies\n" << Diagnostics();
  std::string calls;
  for (int i = 0; i < 200 && (calls = qvtest::ReadWholeFile(ChannelLogPath())).rfind("close\n") != calls.size() - 6;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(calls.find("open REROZAR user\nwrite "), std::string::npos) << "opened for the user on the server's open";
  EXPECT_EQ(calls.rfind("close\n"), calls.size() - 6) << "closed on the server's close";

  const std::string request = Bytes({8, 0, 0x10, 7, 1, 0, 8, 16});
  const std::string answer = Bytes({17, 0, 0x11, 7, 1, 0, 8, 0, 0x12, 0, 0, 0, 0, 29, 2, 1, 0});
  const auto whole = [&](const std::string& r) { return r.size() >= answer.size(); };
  EXPECT_EQ(Exchange(sessionPort, {request}, whole), answer);
  EXPECT_EQ(Exchange(sessionPort, {request.substr(0, 3), request.substr(3)}, whole), answer);

  const int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
}
