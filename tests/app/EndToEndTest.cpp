/*
 * Runs the built service program, settings tool and server tool as child processes against a
 * private print system, and checks that jobs sent through the service reach a capture printer
 * unchanged. The port and bound address are written with qvreg into a temporary store named by
 * QV_REGISTRY_DIR before the service is spawned. The test then probes the service with the server
 * tool's packetsize query until it answers, sends three jobs, polls the capture directory, and
 * stops the service with SIGTERM.
 */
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

// Gives the child's exit code, or -1 when it did not exit normally.
int RunAndWait(std::vector<std::string> args, const fs::path& log) {
  pid_t pid = Spawn(std::move(args), log);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The service program as a process: a private settings store, the private print system with one
// capture printer as the default destination, jobs of commands 13, 7 and 1 from the server tool,
// each found byte for byte in a capture file; SIGTERM ends it cleanly.
TEST(EndToEndTest, ServiceProgramPrintsRawAndSpoolJobsAndStopsOnSigterm) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("E2E_Capture"));
  ASSERT_TRUE(cups->SetDefault("E2E_Capture"));

  const fs::path dir = fs::temp_directory_path() / ("qve2e-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "store");
  const fs::path log = dir / "output.txt";
  // An empty saved value means the variable was unset, and it is unset again at the end.
  const std::string savedStore = getenv("QV_REGISTRY_DIR") ? getenv("QV_REGISTRY_DIR") : "";
  setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);

  const unsigned port = looptest::FreeLoopbackPort();
  const std::string key = "HKLM\\SOFTWARE\\Quorvane\\Client";
  ASSERT_EQ(RunAndWait({kBin + "qvreg", "add", key, "/v", "Port", "/t", "REG_DWORD", "/d", std::to_string(port)}, log), 0);
  ASSERT_EQ(RunAndWait({kBin + "qvreg", "add", key, "/v", "BoundIPs", "/t", "REG_MULTI_SZ", "/d", "127.0.0.1"}, log), 0);

  const pid_t service = Spawn({kBin + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const std::string portText = std::to_string(port);
  bool up = false;
  // Up to 200 probes 50 ms apart, each with its own 2000 ms time-out.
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
  // Sizes that are not whole packets: 70001 in packets of 10000 is 7 full packets plus 1 byte, and
  // 200000 in packets of 65536 is 3 full packets plus 3392 bytes.
  const Job jobs[] = {{{"raw", "JOB", "--command", "13", "--packet", "10000"}, 70001},
                      {{"raw", "JOB", "--command", "7", "--packet", "65536"}, 200000},
                      {{"spool", "JOB"}, 30000}};
  int n = 0;
  for (const Job& job : jobs) {
    std::string data(job.size, '\0');
    // The three sizes differ, so `sent` holds three distinct contents for the set comparison
    // below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(n) * 13) ^ (i >> 8));
    data[0] = 'Q';  // neither PDF nor PostScript
    const fs::path file = dir / ("job" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << data;
    sent.insert(data);
    std::vector<std::string> args{kBin + "qvserver", "--port", portText, "--printer", "-1"};
    // "JOB" stands for the path of the file just written.
    for (std::string a : job.args) args.push_back(a == "JOB" ? file.string() : a);
    EXPECT_EQ(RunAndWait(args, log), 0) << ReadFile(log);
  }

  // Every job reaches the capture printer once, byte for byte.
  std::set<std::string> captured;
  // Up to 600 rounds 50 ms apart. Each round rereads every file whose name starts with
  // "E2E_Capture-", and comparing sets ignores the order the captures were made in.
  for (int i = 0; i < 600 && captured.size() < sent.size(); ++i) {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("E2E_Capture-", 0) == 0) captured.insert(ReadFile(entry.path()));
    if (captured.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_TRUE(captured == sent);

  ASSERT_EQ(kill(service, SIGTERM), 0);
  int status = -1;
  // WNOHANG keeps each round from blocking. If the service never exits within about 10 s, status
  // stays -1 and the WIFEXITED check fails.
  for (int i = 0; i < 200 && waitpid(service, &status, WNOHANG) != service; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);

  if (savedStore.empty()) unsetenv("QV_REGISTRY_DIR");
  else setenv("QV_REGISTRY_DIR", savedStore.c_str(), 1);
  fs::remove_all(dir);
}
