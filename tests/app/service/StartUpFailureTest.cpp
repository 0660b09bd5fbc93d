// What an administrator sees when the service program cannot start, or starts with a bad
// setting: the real program with a private settings store and scheduler; its stderr and exit code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/SmallFileSystemTestSupport.h"
#include "support/StoreDamageTestSupport.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kBin = std::string(QV_BINARY_DIR) + "/bin/";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using looptest::PortHolder;

class StartUpFailureTest : public ::testing::Test {
 public:  // the cases' preparations work on the fixture
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qvstart-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A fresh store for one case, with "Port" on a free port unless the case sets it.
  void FreshStore() {
    fs::remove_all(dir / "store");
    fs::create_directories(dir / "store");
    port = looptest::FreeLoopbackPort();
    Set("Port", "REG_DWORD", std::to_string(port));
  }
  void Set(const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_EQ(Run({kBin + "qvreg", "add", "HKLM\\SOFTWARE\\Quorvane\\Client", "/v", name, "/t", type, "/d", data}),
              0)
        << ReadFile(dir / "err");
  }
  // Starts a program with the private store and the extra environment; stdout and stderr go to
  // dir/out and dir/err.
  pid_t Start(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env{"QV_REGISTRY_DIR=" + (dir / "store").string()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& own : env) replaced |= own.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  int Run(std::vector<std::string> args) { return ExitCode(Wait(Start(std::move(args)))); }
  // The wait status once the program ended (up to 20 s), else -1.
  static int Wait(pid_t pid, int tenths = 200) {
    int status = -1;
    for (int i = 0; i < tenths; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  static int ExitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  fs::path dir;
  unsigned port = 0;
  std::unique_ptr<PortHolder> holder;
};

}  // namespace

// Each case: what the store (and environment) holds, the line expected on stderr, and the exit
// code; kRuns means the program must start anyway (it is then stopped with SIGTERM and ends with 0).
TEST_F(StartUpFailureTest, StderrNamesTheFaultAndTheExitCodeTellsStartUpFailures) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Startup_Capture"));
  constexpr int kRuns = -2;
  constexpr int kStartUpFailed = 9;
  // The default port, for the cases whose "Port" cannot be used: held here (or by whoever holds it
  // already), so that the fallback fails the start-up in a known way.
  PortHolder defaultPort(4000);
  struct Case {
    const char* name;
    std::function<void(StartUpFailureTest&)> prepare;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected;  // on stderr; "PORT" stands for the case's port
    int exitCode;
    std::string untrue = {};  // a line that must not be on stderr
  };
  const Case cases[] = {
      {"port taken", [](StartUpFailureTest& t) { t.holder = std::make_unique<PortHolder>(t.port); }, {}, {},
       "qvn32svc: The specified TCP port is already occupied by an application. Port number: PORT", kStartUpFailed},
      {"Port as text", [](StartUpFailureTest& t) { t.Set("Port", "REG_SZ", "abc"); }, {}, {},
       "qvn32svc: warning: \"Port\" \"abc\" is not a number; using 4000", kStartUpFailed},
      {"Port out of range", [](StartUpFailureTest& t) { t.Set("Port", "REG_DWORD", "70000"); }, {}, {},
       "qvn32svc: warning: \"Port\" 70000 is out of range (1 to 65534); using 4000", kStartUpFailed},
      {"Port 65535, which no listener takes", [](StartUpFailureTest& t) { t.Set("Port", "REG_DWORD", "65535"); }, {}, {},
       "qvn32svc: warning: \"Port\" 65535 is out of range (1 to 65534); using 4000", kStartUpFailed},
      {"Port as binary", [](StartUpFailureTest& t) { t.Set("Port", "REG_BINARY", "a00f"); }, {}, {},
       "is not a number; using 4000", kStartUpFailed},
      {"no scheduler", nullptr, {}, {"CUPS_SERVER=" + (dir / "no-cupsd.sock").string()},
       "qvn32svc: No print system: the CUPS scheduler " + (dir / "no-cupsd.sock").string() +
           " (from CUPS_SERVER) did not answer",
       kStartUpFailed},
      {"BoundIPs not an address", [](StartUpFailureTest& t) { t.Set("BoundIPs", "REG_MULTI_SZ", "printhost.invalid"); },
       {}, {},
       "qvn32svc: restarting listener failed: \"BoundIPs\" entry \"printhost.invalid\", port PORT: it is no IPv4 "
       "address and no name that resolves",
       kRuns, "Cannot assign requested address"},
      {"BoundIPs not on this machine",
       [](StartUpFailureTest& t) { t.Set("BoundIPs", "REG_MULTI_SZ", "192.0.2.77"); }, {}, {},
       "qvn32svc: warning: Address 192.0.2.77 is not on this machine yet; listening on 192.0.2.77:PORT once it is",
       kRuns},
      {"unknown switch", nullptr, {"/frobnicate"}, {}, "qvn32svc: Unknown switch: frobnicate", 1},
      {"a switch without a mode", nullptr, {"/q"}, {},
       "qvn32svc: No mode switch: /q does nothing without /install, /uninstall, /config, /GUI or /clearCache", 1},
      {"switches without a mode", nullptr, {"/e1", "/rr"}, {}, "qvn32svc: No mode switch: /e1 /rr does nothing", 1},
      // Nothing was to be written: the line names what could not be read instead.
      {"clearCache without a print system", nullptr, {"/clearCache"}, {"CUPS_SERVER=" + (dir / "no-cupsd.sock").string()},
       "qvn32svc: ClearCachedPrinterIDs was not successful: the print system's printers could not be read",
       12, "Could not write configuration."},
      {"a word that is no switch", nullptr, {"install"}, {}, "qvn32svc: Not a switch: install (a switch begins with / or -)",
       1},
      {"a word a switch does not take", nullptr, {"/GUI", "/q", "192.0.2.10"}, {}, "qvn32svc: /q takes no value: 192.0.2.10",
       1},
      {"machine store garbage",
       [](StartUpFailureTest& t) { std::ofstream(t.dir / "store/machine.db", std::ios::trunc) << std::string(5000, 'x'); },
       {}, {},
       "qvn32svc: The settings store " + (dir / "store/machine.db").string() + " cannot be read: file is not a database (move " +
           (dir / "store/machine.db").string() + " aside, and \"qvreg import FILE\" writes a saved export into a new store)",
       kStartUpFailed},
      {"machine store of zero bytes",
       [](StartUpFailureTest& t) { std::ofstream(t.dir / "store/machine.db", std::ios::trunc); }, {}, {},
       "qvn32svc: The settings store " + (dir / "store/machine.db").string() +
           " cannot be read: it holds no settings store (0 bytes)",
       kStartUpFailed},
      {"machine store with a value that cannot be read",
       [](StartUpFailureTest& t) {
         t.Set("Damaged", "REG_SZ", std::string(6000, 'Z'));
         ASSERT_TRUE(qvtest::DamageValueData((t.dir / "store/machine.db").string(), 'Z'));
       },
       {}, {},
       "the value \"Damaged\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client cannot be read, \"qvreg delete "
       "'HKLM\\SOFTWARE\\Quorvane\\Client' /v 'Damaged'\" removes it and mends the store",
       kStartUpFailed},
      {"machine store truncated",
       [](StartUpFailureTest& t) {
         // Enough values that the store spans several pages; then its end is cut off.
         {
           std::ofstream reg(t.dir / "filler.reg");
           reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Filler]\n";
           for (int i = 0; i < 200; ++i) reg << "\"Filler" << i << "\"=\"" << std::string(100, 'f') << "\"\n";
         }
         ASSERT_EQ(t.Run({kBin + "qvreg", "import", (t.dir / "filler.reg").string()}), 0) << ReadFile(t.dir / "err");
         fs::resize_file(t.dir / "store/machine.db", fs::file_size(t.dir / "store/machine.db") / 2);
       },
       {}, {}, "qvn32svc: The settings store " + (dir / "store/machine.db").string() + " cannot be read: ",
       kStartUpFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStore();
    holder.reset();
    if (c.prepare) c.prepare(*this);
    std::vector<std::string> args{kBin + "qvn32svc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = Start(args, c.env);
    ASSERT_GT(pid, 0);
    std::string expected = c.expected;
    if (const auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, std::to_string(port));
    int status = -1;
    if (c.exitCode == kRuns) {
      // Running: the line is there once the listeners are up; then a stop ends it cleanly.
      for (int i = 0; i < 400 && ReadFile(dir / "err").find(expected) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended: " << ReadFile(dir / "err");
      kill(pid, SIGTERM);
      status = Wait(pid);
      EXPECT_EQ(ExitCode(status), 0) << ReadFile(dir / "err");
    } else {
      status = Wait(pid);
      EXPECT_EQ(ExitCode(status), c.exitCode) << ReadFile(dir / "err");
      if (c.exitCode == kStartUpFailed) {
        EXPECT_NE(ReadFile(dir / "err").find("qvn32svc: Start-up failed; exit code 9"), std::string::npos)
            << ReadFile(dir / "err");
      }
    }
    if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_NE(ReadFile(dir / "err").find(expected), std::string::npos) << ReadFile(dir / "err");
    if (!c.untrue.empty()) {
      EXPECT_EQ(ReadFile(dir / "err").find(c.untrue), std::string::npos) << ReadFile(dir / "err");
    }
  }
}

// The remote-settings port of /GUI takes "Port"'s range, 1 to 65534: any other value is a usage
// fault that names the value and does nothing (no client is asked, at 4000 or anywhere); 1 is a
// port, and a client that cannot be reached there is named with the system's error.
TEST_F(StartUpFailureTest, RemoteSettingsPortOutsideTheRangeIsAUsageFault) {
  const std::string invalid = "qvn32svc: The given port is invalid: ";
  const std::string range = " (a TCP port is 1 to 65534); nothing is done";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string expected;  // on stderr
  } cases[] = {
      {{"/GUI", "127.0.0.1", "/p", "65535", "/rr"}, 1, invalid + "\"65535\"" + range},
      {{"/GUI", "127.0.0.1", "/p", "0", "/rr"}, 1, invalid + "\"0\"" + range},
      {{"/GUI", "127.0.0.1", "/p", "abc", "/rr"}, 1, invalid + "\"abc\"" + range},
      {{"/GUI", "127.0.0.1", "/p:65535", "/rr"}, 1, invalid + "\"65535\"" + range},
      {{"/GUI", "127.0.0.1:0", "/rr"}, 1, invalid + "\"0\"" + range},
      {{"/GUI", "127.0.0.1", "/p", "1", "/rr"}, 11, "the client at 127.0.0.1:1"},
      {{"/GUI", "127.0.0.1", "/p", "CLOSED", "/rr"}, 11,
       "qvn32svc: Cannot connect to the client at 127.0.0.1:CLOSED: error 111 (Connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    FreshStore();
    const std::string closed = std::to_string(looptest::FreeLoopbackPort());
    std::vector<std::string> args{kBin + "qvn32svc"};
    for (std::string arg : c.args) args.push_back(arg == "CLOSED" ? closed : arg);
    std::string expected = c.expected;
    if (const auto at = expected.find("CLOSED"); at != std::string::npos) expected.replace(at, 6, closed);
    const pid_t pid = Start(args);
    ASSERT_GT(pid, 0);
    int status = Wait(pid);
    if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    EXPECT_EQ(ExitCode(status), c.exitCode) << ReadFile(dir / "err");
    const std::string err = ReadFile(dir / "err");
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    if (c.exitCode == 1) {
      EXPECT_NE(ReadFile(dir / "out").find("Syntax: "), std::string::npos) << ReadFile(dir / "out");
      EXPECT_EQ(err.find("client at"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find(invalid), std::string::npos) << err;
      EXPECT_EQ(err.find("(error 1"), std::string::npos) << err;
    }
  }
}

// A client that refuses the reload: the program says why a client refuses, and ends with 11. On
// this machine root is never refused, so the client is played here by a socket that answers as a
// refusing client does (its kind, then acknowledgement 3 to the command).
TEST_F(StartUpFailureTest, ARefusedReloadIsNamedWithTheReason) {
  FreshStore();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string header;
  std::thread client([&] {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 20000) != 1) return;
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    timeval limit{20, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char kind = 0, refused = 3;
    send(connection, &kind, 1, MSG_NOSIGNAL);
    char bytes[36];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = recv(connection, bytes + got, sizeof bytes - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    header.assign(bytes, got);
    send(connection, &refused, 1, MSG_NOSIGNAL);
    close(connection);
  });
  const std::string clientPort = std::to_string(ntohs(address.sin_port));
  const pid_t pid = Start({kBin + "qvn32svc", "/GUI", "127.0.0.1", "/p", clientPort, "/rr"});
  ASSERT_GT(pid, 0);
  int status = Wait(pid);
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  client.join();
  close(listener);
  EXPECT_EQ(ExitCode(status), 11) << ReadFile(dir / "err");
  ASSERT_EQ(header.size(), 36u);
  EXPECT_EQ(static_cast<unsigned char>(header[24]), 242u);  // the reload, not a read of the configuration
  const std::string err = ReadFile(dir / "err");
  EXPECT_NE(err.find("qvn32svc: The client at 127.0.0.1:" + clientPort +
                     " refused the reread (acknowledgement 3): it takes remote settings only from the addresses in "
                     "its \"RmtConf\", and on its own machine only from root and from the account it runs as"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("qvn32svc: Could not refresh printer list."), std::string::npos) << err;
}

// A scheduler without any printer: one warning at start-up that says how to add one; a job then
// fails with a line that says why.
TEST_F(StartUpFailureTest, SchedulerWithoutPrintersIsReportedAtStartAndForEachJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  // This process's scheduler has no printer (each test runs in a process of its own).
  FreshStore();
  Set("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  const pid_t pid = Start({kBin + "qvn32svc"});
  ASSERT_GT(pid, 0);
  const std::string portText = std::to_string(port);
  // The job is refused, so the tool fails even once the service listens: the refusal's line ends
  // the retries.
  bool sent = false;
  for (int i = 0; i < 200 && !sent && ReadFile(dir / "err").find("cannot print") == std::string::npos; ++i) {
    std::ofstream(dir / "job") << "some job";
    sent = std::system((kBin + "qvserver --port " + portText + " raw " + (dir / "job").string() +
                        " >/dev/null 2>&1").c_str()) == 0;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 400 && ReadFile(dir / "err").find("cannot print") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGTERM);
  EXPECT_EQ(ExitCode(Wait(pid)), 0) << ReadFile(dir / "err");
  const std::string err = ReadFile(dir / "err");
  EXPECT_NE(err.find("has no printer: every job fails until one is added (lpadmin"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot print: the print system has no printer"), std::string::npos) << err;
}

// The settings store on a full file system: the service starts, and its lines name the full disk
// and the store's file (the user store it cannot create, the machine store it cannot write) instead
// of a bare number or "access denied".
TEST_F(StartUpFailureTest, AFullDiskIsNamedWithTheStoresFile) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Startup_FullDisk"));
  const fs::path store = dir / "store";
  fs::create_directories(store);
  if (const std::string why = qvtest::MountSmallFileSystem(store.string(), "1m"); !why.empty()) GTEST_SKIP() << why;
  port = looptest::FreeLoopbackPort();
  Set("Port", "REG_DWORD", std::to_string(port));
  ASSERT_TRUE(qvtest::FillFileSystem(store.string()));

  const pid_t pid = Start({kBin + "qvn32svc"});
  ASSERT_GT(pid, 0);
  const std::string expected[] = {
      "qvn32svc: Failed to open LowData key (Error=112): No space left on device (" + (store / "user.db").string() + ").",
      "qvn32svc: RegSetValue failed with error 112: No space left on device (" + (store / "machine.db").string() + ").",
  };
  const auto said = [&] {
    const std::string err = ReadFile(dir / "err");
    for (const std::string& line : expected)
      if (err.find(line) == std::string::npos) return false;
    return true;
  };
  for (int i = 0; i < 400 && !said(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGTERM);
  int status = Wait(pid);
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  const std::string err = ReadFile(dir / "err");
  for (const std::string& line : expected) EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find("Error=5)"), std::string::npos) << err;
  EXPECT_EQ(err.find("error 1013"), std::string::npos) << err;
  ::umount(store.c_str());
}

// A user who is not root, whose own settings store cannot be had where the stores live, runs
// /clearCache, /config and /GUI: no line calls that an error (what does go wrong, no display here,
// is said).
TEST_F(StartUpFailureTest, ANormalUsersRunShowsNoErrorThatIsNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Startup_OtherUser"));
  FreshStore();
  fs::permissions(dir, fs::perms(0755));
  const std::vector<std::vector<std::string>> runs{
      {"/clearCache"}, {"/config"}, {"/GUI", "127.0.0.1", "/p", std::to_string(port)}};
  for (const std::vector<std::string>& switches : runs) {
    SCOPED_TRACE(switches.front());
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  kBin + "qvn32svc"};
    args.insert(args.end(), switches.begin(), switches.end());
    const int status = Wait(Start(args, {"DISPLAY="}));
    ASSERT_NE(status, -1);
    const std::string err = ReadFile(dir / "err");
    EXPECT_EQ(err.find("LowData"), std::string::npos) << err;
    EXPECT_EQ(err.find("RegOpenKeyEx/RegCreateKeyEx failed"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "store/user.db"));
  }
}

// /clearCache by a user who can neither write the machine's settings nor have a store of their own,
// where the machine store has no client settings to read: the run says that the printer entries
// could not be read and that nothing was cleared, and blames no write.
TEST_F(StartUpFailureTest, ClearCacheThatCannotReadTheStoreSaysSoAndBlamesNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  QV_REQUIRE_PRIVATE_CUPS(cups);
  fs::create_directories(dir / "store");
  ASSERT_EQ(Run({kBin + "qvreg", "add", "HKLM\\SOFTWARE\\Quorvane\\Other", "/v", "Kept", "/t", "REG_DWORD", "/d", "1"}),
            0)
      << ReadFile(dir / "err");
  fs::permissions(dir, fs::perms(0755));
  const int status = Wait(Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 kBin + "qvn32svc", "/clearCache"}));
  const std::string err = ReadFile(dir / "err");
  EXPECT_EQ(ExitCode(status), 12) << err;
  EXPECT_NE(err.find("qvn32svc: ClearCachedPrinterIDs was not successful: the printer entries of the settings store "
                     "could not be read; nothing was cleared"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Could not write configuration."), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "store/user.db"));
}
