// What the service benchmarks run against: a private print system (the tests' private CUPS
// scheduler, every request it answers counted in its access log) and service programs started
// against it, each with its own settings store and port.
#pragma once

#include <cups/cups.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/AsyncSocket.h"
#include "platform/system/Process.h"
#include "tests/support/LoopTestSupport.h"
#include "tests/support/SchedulerLogTestSupport.h"

namespace qvbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

inline std::string CupsScript() { return std::string(QV_SOURCE_DIR) + "/tests/support/private-cupsd.sh"; }

// A listening TCP socket on the loopback address with a port of its own, for the plain TCP
// baselines; its port goes to `port`.
inline int LoopbackListener(unsigned& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return listener;
}

// The plain-TCP baseline of the throughput benches: `blocks` copies of `block` sent over the
// loopback address, and written into `target` by the receiving thread.
inline void PlainTcpCopyToFile(const fs::path& target, std::size_t blocks, const std::string& block) {
  unsigned port = 0;
  const int listener = LoopbackListener(port);
  std::thread receiver([&] {
    const int fd = accept(listener, nullptr, nullptr);
    std::ofstream out(target, std::ios::binary);
    std::vector<char> buffer(block.size());
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), n);
    close(fd);
  });
  platform::AsyncSocket s;
  s.SetBlocking(120000);
  s.Connect("127.0.0.1", port);
  for (std::size_t i = 0; i < blocks; ++i) {
    for (std::size_t done = 0; done < block.size();) {
      const int n = s.Send(block.data() + done, static_cast<int>(block.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  s.Close();
  receiver.join();
  close(listener);
}

// The scheduler, started at construction and stopped at destruction (or when the program ends).
class PrivatePrintSystem {
 public:
  // With `keptDir`, the scheduler runs in that directory and is halted, not removed, at the end:
  // the next run with the same directory finds its printers again.
  explicit PrivatePrintSystem(const std::string& prefix, const std::string& keptDir = "") : m_kept(!keptDir.empty()) {
    if (platform::RunProgram({CupsScript(), "available"}) != 0) {
      m_error = "no CUPS scheduler to run privately";
      return;
    }
    m_dir = m_kept ? keptDir : "/tmp/" + prefix + "-" + std::to_string(getpid());
    setenv("QV_CUPS_ACCESS_LOG", "all", 1);
    std::vector<std::string> start{CupsScript(), "start", m_dir};
    if (!m_kept) start.push_back(std::to_string(getpid()));
    // A kept directory's logs of earlier runs go: the requests are counted from this run's log.
    std::error_code ignored;
    for (const char* log : {"/log/access_log", "/log/access_log.O"}) fs::remove(m_dir + log, ignored);
    if (platform::RunProgram(start) != 0) {
      m_error = "the private print system did not start";
      m_dir.clear();
      return;
    }
    setenv("CUPS_SERVER", (m_dir + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", (m_dir + "/client").c_str(), 1);
    cupsSetServer((m_dir + "/cups.sock").c_str());
  }
  ~PrivatePrintSystem() {
    if (!m_dir.empty()) platform::RunProgram({CupsScript(), m_kept ? "halt" : "stop", m_dir});
  }
  PrivatePrintSystem(const PrivatePrintSystem&) = delete;
  PrivatePrintSystem& operator=(const PrivatePrintSystem&) = delete;

  const std::string& Error() const { return m_error; }
  void SetError(std::string error) { m_error = std::move(error); }
  const std::string& Dir() const { return m_dir; }
  // Printers the scheduler had when it started (those of a kept directory).
  int PrintersAtStart() const {
    std::ifstream conf(m_dir + "/root/printers.conf");
    int n = 0;
    for (std::string line; std::getline(conf, line);) {
      n += line.rfind("<Printer ", 0) == 0 || line.rfind("<DefaultPrinter ", 0) == 0;
    }
    return n;
  }

  // A queue whose device writes each job into Dir()/out; a raw queue without `ppd`.
  bool Add(const std::string& name, const std::string& ppd = "") const {
    std::vector<std::string> argv{CupsScript(), "add", m_dir, name};
    if (!ppd.empty()) argv.push_back(ppd);
    return platform::RunProgram(argv) == 0;
  }
  bool SetDefault(const std::string& name) const {
    return platform::RunProgram({CupsScript(), "default", m_dir, name}) == 0;
  }

  // Requests the scheduler has answered so far.
  long Requests() const { return schedulerlog::CountRequests(m_dir); }
  // Waits (at most a minute) until the scheduler has had no request for half a second.
  void WaitUntilQuiet() const { schedulerlog::WaitUntilQuiet(m_dir, std::chrono::milliseconds(500), 120); }
  // Capture files of the printer's finished jobs.
  std::size_t CaptureCount(const std::string& printer) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_dir + "/out", ec)) {
      n += e.path().filename().string().rfind(printer + "-", 0) == 0;
    }
    return n;
  }
  // Waits until the printer has more than `count` capture files.
  void WaitForCapture(const std::string& printer, std::size_t count) const {
    while (CaptureCount(printer) <= count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Removes the printer's capture files. A benchmark keeps no copy of a job it has timed: left on
  // disk, their write-back would fall on the jobs timed after them.
  void RemoveCaptures(const std::string& printer) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_dir + "/out", ec)) {
      if (e.path().filename().string().rfind(printer + "-", 0) == 0) fs::remove(e.path(), ec);
    }
  }

 private:
  bool m_kept = false;
  std::string m_dir;
  std::string m_error;
};

// The service program with its own settings store (REG_DWORD values of its client key, and
// REG_SZ values in `texts`), started at construction; StartSeconds() is the time from its start
// until it accepted a connection.
class ServiceProcess {
 public:
  // `texts`: string values besides the numbers; `command`: the program beside this one and its
  // arguments ("%PORT%" stands for the port it serves), the service program by default.
  ServiceProcess(const std::string& name, const std::vector<std::pair<std::string, unsigned>>& settings,
                 const std::vector<std::pair<std::string, std::string>>& texts = {},
                 const std::vector<std::string>& command = {"qvn32svc"}) {
    const std::string bin = fs::path(platform::GetProgramPath()).parent_path().string() + "/";
    m_store = fs::temp_directory_path() / ("qvbench-" + name + "-" + std::to_string(getpid()));
    fs::create_directories(m_store);
    setenv("QV_REGISTRY_DIR", m_store.c_str(), 1);
    m_port = looptest::FreeLoopbackPort();
    const std::string key = "HKLM\\SOFTWARE\\Quorvane\\Client";
    std::vector<std::pair<std::string, unsigned>> values = settings;
    values.emplace_back("Port", m_port);
    for (const auto& [value, data] : values) {
      platform::RunProgram({bin + "qvreg", "add", key, "/v", value, "/t", "REG_DWORD", "/d", std::to_string(data)});
    }
    for (const auto& [value, data] : texts) {
      platform::RunProgram({bin + "qvreg", "add", key, "/v", value, "/t", "REG_SZ", "/d", data});
    }
    const Clock::time_point start = Clock::now();
    m_pid = fork();
    if (m_pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> args;
      for (const std::string& arg : command) args.push_back(arg == "%PORT%" ? std::to_string(m_port) : arg);
      args[0] = bin + args[0];
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 40000; ++i) {
      platform::AsyncSocket probe;
      probe.SetBlocking(1000);
      if (probe.Connect("127.0.0.1", m_port)) {
        m_startSeconds = SecondsSince(start);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    m_error = command[0] + " did not start";
  }
  ~ServiceProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    fs::remove_all(m_store);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  unsigned Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }
  double StartSeconds() const { return m_startSeconds; }
  const std::string& Error() const { return m_error; }

 private:
  fs::path m_store;
  unsigned m_port = 0;
  pid_t m_pid = -1;
  double m_startSeconds = 0;
  std::string m_error;
};

// The private print system with one capture printer as its default destination, and a service
// program (named `name`) printing into it; `error` says what did not start.
struct CaptureService {
  CaptureService(const std::string& prefix, const std::string& printer, const std::string& name) : cups(prefix) {
    if (!cups.Error().empty()) {
      error = cups.Error();
      return;
    }
    if (!cups.Add(printer) || !cups.SetDefault(printer)) {
      error = "the capture printer could not be added";
      return;
    }
    service = std::make_unique<ServiceProcess>(name, std::vector<std::pair<std::string, unsigned>>{});
    error = service->Error();
  }

  PrivatePrintSystem cups;
  std::unique_ptr<ServiceProcess> service;
  std::string error;
};

}  // namespace qvbench
