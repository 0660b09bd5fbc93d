// Runs the service program against a private settings store in tests: the store and lock
// directory, the program's start and stop, and raw exchanges with it over TCP.
//
//   class MyTest : public qvtest::ServiceTest {};
//   TEST_F(MyTest, Foo) {
//     SetValue("ConnMode", "REG_DWORD", "1");
//     ASSERT_TRUE(StartService());
//     std::string reply = Exchange({Header("-1", 17, 0, 0x3FE)}, 3);
//   }
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text/TextConv.h"
#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace qvtest {

namespace fs = std::filesystem;

inline const std::string& BinDir() {
  static const std::string dir = std::string(QV_BINARY_DIR) + "/bin/";
  return dir;
}

inline std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 36-byte command header: printer ID text, protocol version 2, command, length, parameter.
inline std::string CommandHeader(const char* printer, uint32_t command, uint32_t length, uint32_t parameter) {
  std::string h(20, '\0');
  h.replace(0, std::strlen(printer), printer);
  for (uint32_t v : {2u, command, length, parameter})
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  return h;
}

// A connected loopback client socket with a receive time-out (and a receive buffer of that many
// bytes, when given); -1 when the connection fails.
inline int ConnectLoopback(unsigned port, long timeoutSeconds, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `wanted` bytes have come, the peer closes or the receive time-out passes.
inline std::string ReceiveAtLeast(int fd, size_t wanted, std::string received = {}) {
  char buffer[4096];
  for (ssize_t n; received.size() < wanted && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
    received.append(buffer, static_cast<size_t>(n));
  return received;
}

// Reads one byte within the connection's receive time-out; -1 when none came, -2 when it closed.
inline int ReadByte(int fd) {
  unsigned char c = 0;
  const ssize_t n = recv(fd, &c, 1, 0);
  return n == 1 ? c : n == 0 ? -2 : -1;
}

// The resident memory of the process, in bytes.
inline size_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// CPU time (user and system, all threads) the process has used, in clock ticks.
inline long CpuTicks(pid_t pid) {
  const std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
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

// A private settings store, lock directory and runtime directory for the service program, with its
// "Port" on a free loopback port bound to 127.0.0.1, and its debug log at LogPath().
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qve2e-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "locks");
    log = dir / "output.txt";
    for (const char* name : {"QV_REGISTRY_DIR", "QV_LOCK_DIR", "QV_RUNTIME_DIR"}) {
      const char* value = getenv(name);
      savedEnv.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
    setenv("QV_LOCK_DIR", (dir / "locks").c_str(), 1);
    // The program's notifier for the client's other processes lives here, away from other tests
    // (a short path: it holds socket names).
    runtimeDir = fs::temp_directory_path() / ("qvrun-" + std::to_string(getpid()));
    setenv("QV_RUNTIME_DIR", runtimeDir.c_str(), 1);
    port = looptest::FreeLoopbackPort();
    SetValue("Port", "REG_DWORD", std::to_string(port));
    SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  }
  void TearDown() override {
    if (service > 0 && waitpid(service, nullptr, WNOHANG) == 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
    for (const auto& [name, value] : savedEnv) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(dir);
    fs::remove_all(runtimeDir);
  }

  pid_t Spawn(std::vector<std::string> args, const fs::path& output) {
    return proctest::Spawn(std::move(args), output.string(), true, true);
  }
  int RunAndWait(std::vector<std::string> args, const fs::path& output) {
    pid_t pid = Spawn(std::move(args), output);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void SetValue(const std::string& name, const std::string& type, const std::string& data,
                const std::string& key = "HKLM\\SOFTWARE\\Quorvane\\Client") {
    ASSERT_EQ(RunAndWait({BinDir() + "qvreg", "add", key, "/v", name, "/t", type, "/d", data}, log), 0)
        << ReadWholeFile(log);
  }
  // Switches the program's debug log on (up to `level`) into LogPath().
  void EnableDebugLog(int level = 7) {
    SetValue("DebugLevel", "REG_DWORD", std::to_string(level));
    SetValue("DebugFile", "REG_SZ", LogPath().string());
  }
  fs::path LogPath() const { return dir / "debug.log"; }
  // The debug log's text (it is written in UTF-16); of the log at `path` when given.
  std::string DebugLog(const fs::path& path = {}) const {
    const std::string raw = ReadWholeFile(path.empty() ? LogPath() : path);
    return raw.size() < 2 ? std::string() : platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
  }
  // How often `text` occurs in the debug log.
  int CountLogLines(const std::string& text) const {
    const std::string all = DebugLog();
    int count = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }

  // Lets another account (a user who is no administrator) read and write the store, the locks and
  // the debug log.
  void OpenToOtherUsers() {
    for (const fs::path& path : {dir, dir / "store", dir / "locks"}) fs::permissions(path, fs::perms::all);
    for (const auto& entry : fs::directory_iterator(dir / "store")) fs::permissions(entry.path(), fs::perms::all);
    if (fs::exists(LogPath())) fs::permissions(LogPath(), fs::perms::all);
  }
  // The command line `args` run as the account "nobody", a user who is no administrator.
  static std::vector<std::string> AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
  }

  // The server tool's query against the service (its output in QueryOutput()); its exit code.
  int Query(const std::string& query) {
    return RunAndWait({BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "2000", query},
                      QueryOutput());
  }
  fs::path QueryOutput() const { return dir / "query.txt"; }

  // A spool archive of one deflated entry holding `data`.
  std::string Zip(const std::string& data) {
    const fs::path path = dir / "archive.zip";
    fs::remove(path);
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zf, nullptr);
    zip_fileinfo info = {};
    EXPECT_EQ(zipOpenNewFileInZip(zf, "job.prn", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
    return ReadWholeFile(path);
  }

  // Starts the service program (behind `wrapper`, a program that runs the rest of its command
  // line, when given) and waits until it answers on its port; false when it does not in 10 s.
  bool StartService(std::vector<std::string> wrapper = {}) {
    wrapper.push_back(BinDir() + "qvn32svc");
    return StartProgram(std::move(wrapper));
  }
  // Starts the program `args` (the service, the desktop program or a host that serves the test's
  // port) and waits until the client answers on the port; false when it does not in 10 s, or once
  // the program has ended (its status is left for the test to collect).
  bool StartProgram(std::vector<std::string> args) {
    service = Spawn(std::move(args), log);
    if (service <= 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Query("packetsize") == 0) return true;
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(service), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == service)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Sends SIGTERM and waits up to `maxMs` for the program to end; its wait status, or -1.
  int StopService(int maxMs = 15000) {
    if (kill(service, SIGTERM) != 0) return -1;
    const int status = WaitForExit(service, maxMs);
    if (status != -1) service = -1;
    return status;
  }
  int WaitForExit(pid_t pid, int maxMs = 15000) {
    int status = -1;
    for (int waited = 0; waited < maxMs; waited += 50) {
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // One connection: each piece is sent once `ahead[i]` bytes (when given) have come back, as the
  // protocol is lockstep; then everything is read until the service closes the connection or
  // `timeoutSeconds` pass without data.
  std::string Exchange(const std::vector<std::string>& pieces, long timeoutSeconds = 10,
                       const std::vector<size_t>& ahead = {}) {
    const int fd = ConnectLoopback(port, timeoutSeconds);
    std::string received;
    if (fd < 0) return received;
    for (size_t i = 0; i < pieces.size(); ++i) {
      received = ReceiveAtLeast(fd, i < ahead.size() ? ahead[i] : 0, received);
      send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    received = ReceiveAtLeast(fd, SIZE_MAX, received);
    close(fd);
    return received;
  }

  fs::path dir, log, runtimeDir;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
  unsigned port = 0;
  pid_t service = -1;
};

}  // namespace qvtest
