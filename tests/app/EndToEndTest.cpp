#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cups/PrivateCups.h"
#include "platform/AsyncSocket.h"
#include "LoopTestSupport.h"
#include "ProcessTestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(QV_BINARY_DIR) + "/bin/";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t Spawn(std::vector<std::string> args, const fs::path& log) {
  return proctest::Spawn(std::move(args), log.string(), true, true);
}

int RunAndWait(std::vector<std::string> args, const fs::path& log) {
  pid_t pid = Spawn(std::move(args), log);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private settings store for the service program, with its "Port" on a free loopback port.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qve2e-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    log = dir / "output.txt";
    if (const char* store = getenv("QV_REGISTRY_DIR")) savedStore = store;
    setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
    port = looptest::FreeLoopbackPort();
    SetValue("Port", "REG_DWORD", std::to_string(port));
  }
  void TearDown() override {
    if (savedStore.empty()) unsetenv("QV_REGISTRY_DIR");
    else setenv("QV_REGISTRY_DIR", savedStore.c_str(), 1);
    fs::remove_all(dir);
  }
  void SetValue(const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_EQ(RunAndWait({kBin + "qvreg", "add", "HKLM\\SOFTWARE\\Quorvane\\Client", "/v", name, "/t", type, "/d", data}, log), 0);
  }
  // Waits up to 15 s for the program to end; its wait status, or -1.
  int WaitForExit(pid_t pid) {
    int status = -1;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  fs::path dir, log;
  std::string savedStore;
  unsigned port = 0;
};

}  // namespace

// The service program as a process: a private settings store, the private print system with one
// capture printer as the default destination, jobs of commands 13, 7 and 1 from the server tool,
// each found byte for byte in a capture file; SIGTERM ends it cleanly.
TEST_F(EndToEndTest, ServiceProgramPrintsRawAndSpoolJobsAndStopsOnSigterm) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("E2E_Capture"));
  ASSERT_TRUE(cups->SetDefault("E2E_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");

  const pid_t service = Spawn({kBin + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const std::string portText = std::to_string(port);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = RunAndWait({kBin + "qvserver", "--port", portText, "--timeout", "2000", "packetsize"}, dir / "probe.txt") == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << ReadFile(log);

  std::set<std::string> sent;
  struct Job {
    std::vector<std::string> args;
    size_t size;
  };
  const Job jobs[] = {{{"raw", "JOB", "--command", "13", "--packet", "10000"}, 70001},
                      {{"raw", "JOB", "--command", "7", "--packet", "65536"}, 200000},
                      {{"spool", "JOB"}, 30000}};
  int n = 0;
  for (const Job& job : jobs) {
    std::string data(job.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(n) * 13) ^ (i >> 8));
    data[0] = 'Q';  // neither PDF nor PostScript
    const fs::path file = dir / ("job" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << data;
    sent.insert(data);
    std::vector<std::string> args{kBin + "qvserver", "--port", portText, "--printer", "-1"};
    for (std::string a : job.args) args.push_back(a == "JOB" ? file.string() : a);
    EXPECT_EQ(RunAndWait(args, log), 0) << ReadFile(log);
  }

  // Every job reaches the capture printer once, byte for byte.
  std::set<std::string> captured;
  for (int i = 0; i < 600 && captured.size() < sent.size(); ++i) {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("E2E_Capture-", 0) == 0) captured.insert(ReadFile(entry.path()));
    if (captured.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_TRUE(captured == sent);

  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
}

// A stop that arrives while the program is still starting (here during "StartDelay") ends it as
// soon as the start-up is through, with a clean exit.
TEST_F(EndToEndTest, StopDuringStartUpIsHonoured) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("StartDelay", "REG_DWORD", "2");

  const pid_t service = Spawn({kBin + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  // Once the program holds SIGTERM, the stop is sent (it is still waiting for its start delay).
  auto holdsStop = [&] {
    std::ifstream status("/proc/" + std::to_string(service) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  for (int i = 0; i < 200 && !holdsStop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holdsStop());
  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
}
