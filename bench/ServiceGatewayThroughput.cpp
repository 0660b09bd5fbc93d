// Throughput of a raw job through a gateway connection: the benchmark plays the gateway (the
// client connects out to it and logs in) and sends a raw job (16 MiB, or QV_BENCH_JOB_MB) in
// 64 KiB packets on the client's connection; qvn32svc prints it into the capture printer of a
// private print system. Beside it, the same bytes copied over a plain TCP connection into a file,
// in the same run. The direct path and its baselines are in ServiceThroughput.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/Process.h"

namespace fs = std::filesystem;

namespace {

using qvbench::Ack;
using qvbench::Block;
using qvbench::kPacketSize;
using qvbench::Le32;
using qvbench::PacketOf;
using qvbench::SendAll;

constexpr std::uint32_t kClientId = 4711;
constexpr std::uint32_t kAuthKey = 0x5EC2E7;

std::size_t JobSize() {
  const char* mb = std::getenv("QV_BENCH_JOB_MB");
  const long value = mb ? std::atol(mb) : 16;
  return static_cast<std::size_t>(value > 0 ? value : 16) << 20;
}

// The service program with a private settings store and print system, started once.
class Service {
 public:
  static Service& Get() {
    static Service service;
    return service;
  }
  ~Service() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_cups.empty()) platform::RunProgram({Script(), "stop", m_cups});
    fs::remove_all(m_store);
  }
  const std::string& Error() const { return m_error; }
  unsigned Port() const { return m_port; }
  // The service's next connection to the gateway, logged in and past its Ack0; false when none
  // came.
  // A connection that waited too long for its answer has been replaced: the next one is taken.
  bool AcceptGatewayConnection(platform::AsyncSocket& link) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      link.Close();
      char login[8];
      std::size_t got = 0;
      if (!m_gateway.Accept(link) || !link.SetBlocking(120000)) return false;
      for (int n = 1; got < sizeof login && n > 0; got += static_cast<std::size_t>(std::max(n, 0)))
        n = link.Receive(login + got, static_cast<int>(sizeof login - got));
      if (got == sizeof login && std::string(login, 8) == Le32(kClientId) + Le32(kAuthKey) &&
          SendAll(link, std::string(1, '\x01')) && Ack(link, 0))
        return true;
    }
    return false;
  }
  std::size_t CaptureCount() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_cups + "/out", ec)) n += e.path().filename().string().rfind("Bench-", 0) == 0;
    return n;
  }

 private:
  static std::string Script() { return std::string(QV_SOURCE_DIR) + "/tests/support/private-cupsd.sh"; }

  Service() {
    const std::string bin = fs::path(platform::GetProgramPath()).parent_path().string() + "/";
    if (platform::RunProgram({Script(), "available"}) != 0) {
      m_error = "no CUPS scheduler to run privately";
      return;
    }
    m_cups = "/tmp/qvb-" + std::to_string(getpid());
    const std::string pid = std::to_string(getpid());
    if (platform::RunProgram({Script(), "start", m_cups, pid}) != 0 ||
        platform::RunProgram({Script(), "add", m_cups, "Bench"}) != 0 ||
        platform::RunProgram({Script(), "default", m_cups, "Bench"}) != 0) {
      m_error = "the private print system did not start";
      return;
    }
    setenv("CUPS_SERVER", (m_cups + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", (m_cups + "/client").c_str(), 1);
    m_store = fs::temp_directory_path() / ("qvbench-store-" + pid);
    fs::create_directories(m_store);
    setenv("QV_REGISTRY_DIR", m_store.c_str(), 1);
    m_port = looptest::FreeLoopbackPort();
    // The gateway listens before the service connects out to it.
    unsigned gatewayPort = 0;
    if (!m_gateway.Create(0, "127.0.0.1") || !m_gateway.Listen(5) || !m_gateway.SetBlocking(30000)) {
      m_error = "no gateway socket";
      return;
    }
    {
      std::string address;
      m_gateway.GetSockName(address, gatewayPort);
    }
    const std::string key = "HKLM\\SOFTWARE\\Quorvane\\Client";
    auto setDword = [&](const char* name, unsigned long value) {
      platform::RunProgram({bin + "qvreg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value)});
    };
    setDword("Port", m_port);
    setDword("ConnMode", 1);
    setDword("ConnPort", gatewayPort);
    setDword("ConnUID", kClientId);
    setDword("ConnAuthKey", kAuthKey);
    platform::RunProgram({bin + "qvreg", "add", key, "/v", "ConnServer", "/d", "127.0.0.1"});
    m_pid = fork();
    if (m_pid == 0) {
      execl((bin + "qvn32svc").c_str(), "qvn32svc", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      platform::AsyncSocket probe;
      probe.SetBlocking(1000);
      if (probe.Connect("127.0.0.1", m_port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    m_error = "the service program did not start";
  }

  platform::AsyncSocket m_gateway;
  std::string m_cups;
  fs::path m_store;
  unsigned m_port = 0;
  pid_t m_pid = -1;
  std::string m_error;
};

// The job on a connection past the client's Ack0 (command 7 for the current printer), then the
// wait for its capture file; an error text, or empty.
const char* SendJob(Service& service, platform::AsyncSocket& s, std::size_t packets) {
  const std::size_t before = service.CaptureCount();
  std::string header(20, '\0');
  header.replace(0, 2, "-1");
  header += Le32(2) + Le32(7) + Le32(0) + Le32(0);
  if (!SendAll(s, header) || !Ack(s, 1)) return "the service did not accept the job";
  for (std::size_t i = 0; i < packets; ++i) {
    const unsigned sequence = i + 1 == packets ? 0 : static_cast<unsigned>((i % 65535) + 1);
    if (!SendAll(s, PacketOf(sequence)) || !Ack(s, 1)) return "a packet was refused";
  }
  s.Close();
  while (service.CaptureCount() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return "";
}

// Runs the job once per iteration on the connection that `open` gives (false: none came).
template <typename Open>
void RunJobs(benchmark::State& state, Open open) {
  Service& service = Service::Get();
  if (!service.Error().empty()) {
    state.SkipWithError(service.Error().c_str());
    return;
  }
  const std::size_t packets = JobSize() / kPacketSize;
  for (auto _ : state) {
    platform::AsyncSocket s;
    const char* error = open(service, s) ? SendJob(service, s, packets) : "no connection to send the job on";
    if (*error) {
      state.SkipWithError(error);
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets * kPacketSize));
}

// The client's connection to the gateway, replaced after every job.
void BM_RawJobThroughGateway(benchmark::State& state) {
  RunJobs(state, [](Service& service, platform::AsyncSocket& s) { return service.AcceptGatewayConnection(s); });
}
BENCHMARK(BM_RawJobThroughGateway)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PlainTcpCopyToFile(benchmark::State& state) {
  const std::size_t size = JobSize();
  const fs::path target = fs::temp_directory_path() / ("qvbench-copy-" + std::to_string(getpid()));
  for (auto _ : state) qvbench::PlainTcpCopyToFile(target, size / kPacketSize, Block());
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainTcpCopyToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
