// Runs the service program as a child process with a private settings store, its lock directory
// and its "Port" on a free loopback port, and talks to it as a print server would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace servicetest {

namespace fs = std::filesystem;

inline const std::string kBin = std::string(QV_BINARY_DIR) + "/bin/";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program of the build to its end; its exit code, or -1.
inline int RunProgram(std::vector<std::string> args, const fs::path& output) {
  const pid_t pid = proctest::Spawn(std::move(args), output.string(), true, true);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A blocking loopback connection to `port` whose reads give up after `timeoutMs`; -1 on failure.
inline int ConnectLoopback(unsigned port, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one byte within the connection's read time-out; -1 when none came, -2 when it closed.
inline int ReadByte(int fd) {
  unsigned char c = 0;
  const ssize_t n = recv(fd, &c, 1, 0);
  return n == 1 ? c : n == 0 ? -2 : -1;
}

// CPU time (user and system, all threads) the process has used, in clock ticks.
inline long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qvsvc-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "locks");
    log = dir / "output.txt";
    debugLog = dir / "debug.log";
    for (const char* name : {"QV_REGISTRY_DIR", "QV_LOCK_DIR"}) {
      const char* value = getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
    setenv("QV_LOCK_DIR", (dir / "locks").c_str(), 1);
    port = looptest::FreeLoopbackPort();
    SetValue("Port", "REG_DWORD", std::to_string(port));
    SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  }
  void TearDown() override {
    if (service > 0 && waitpid(service, nullptr, WNOHANG) == 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(dir);
  }
  void SetValue(const std::string& name, const std::string& type, const std::string& data) {
    ASSERT_EQ(RunProgram({kBin + "qvreg", "add", "HKLM\\SOFTWARE\\Quorvane\\Client", "/v", name, "/t", type, "/d", data}, log), 0)
        << ReadFile(log);
  }
  // The debug log at `level` into `debugLog`.
  void EnableDebugLog(int level) {
    SetValue("DebugLevel", "REG_DWORD", std::to_string(level));
    SetValue("DebugFile", "REG_SZ", debugLog.string());
  }
  // Starts the service program (behind `wrapper`, a program that runs the rest of its command
  // line) and waits until it answers a query; false when it does not within 10 s.
  bool Start(std::vector<std::string> wrapper = {}) {
    wrapper.push_back(kBin + "qvn32svc");
    service = proctest::Spawn(wrapper, log.string(), true, true);
    if (service <= 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Query("packetsize") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The server tool's query against the service; its exit code.
  int Query(const std::string& query) {
    return RunProgram({kBin + "qvserver", "--port", std::to_string(port), "--timeout", "2000", query}, dir / "query.txt");
  }
  // SIGTERM, then up to `seconds` for the end; the wait status, or -1.
  int Stop(int seconds = 15) {
    kill(service, SIGTERM);
    int status = -1;
    for (int i = 0; i < seconds * 20; ++i) {
      if (waitpid(service, &status, WNOHANG) == service) {
        service = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // Lines of the debug log (UTF-16 text) that hold `text`.
  int CountLogLines(const std::string& text) {
    std::string narrow;
    for (char c : ReadFile(debugLog))
      if (c != '\0') narrow += c;
    int count = 0;
    for (std::size_t at = 0; (at = narrow.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }

  fs::path dir, log, debugLog;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  unsigned port = 0;
  pid_t service = -1;
};

}  // namespace servicetest
