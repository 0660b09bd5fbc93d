// The service program under load: N raw jobs sent at once (--jobs=100,500,1000 for the full
// figures; a small N by default) to a running qvn32svc that prints them into the capture printer
// of a private print system with the scheduler's default client limit. Meanwhile a status query
// (command 20) is sent every 50 ms on a connection of its own and its answer timed; the service's
// peak resident memory and open descriptors are sampled. Every job must be printed once and byte
// for byte. In the same run the same jobs go straight to the same scheduler, as many at once as the
// client keeps open ("MaxOpenDocuments"), as the baseline. A burst of connections (--burst=1000)
// against a service with the debug log at level 7 counts the connections that get their first byte.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"
#include "platform/print/DeviceCaps.h"

namespace {

namespace fs = std::filesystem;
using qvbench::Ack;
using qvbench::Clock;
using qvbench::Le16;
using qvbench::Le32;
using qvbench::SendAll;

constexpr const char kPrinter[] = "Load";
constexpr std::size_t kJobBytes = 32u << 10;
constexpr std::size_t kPieceBytes = 16u << 10;
// The client's default bound on open documents: the baseline keeps as many jobs open at CUPS.
constexpr int kBaselineThreads = 32;

std::vector<int> g_jobCounts = {20};
int g_burst = 100;

// The bytes of job `index`: distinct per job, neither PDF nor PostScript.
std::string JobData(int index) {
  std::string data(kJobBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(index) * 7) ^ (i >> 7));
  data[0] = 'Q';
  std::memcpy(data.data() + 1, &index, sizeof index);
  return data;
}

std::string PacketOf(unsigned sequence, const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  packed.resize(size);
  return Le16(sequence) + Le32(static_cast<std::uint32_t>(packed.size())) + Le32(static_cast<std::uint32_t>(data.size())) +
         packed;
}

std::string Header(const char* printer, std::uint32_t command) {
  std::string header(20, '\0');
  header.replace(0, std::strlen(printer), printer);
  return header + Le32(2) + Le32(command) + Le32(0) + Le32(0);
}

// The final acknowledgement of a packet: 2 (still working) is waited through.
int FinalAck(platform::AsyncSocket& s) {
  char c = 2;
  while (c == 2) {
    if (s.Receive(&c, 1) != 1) return -1;
  }
  return static_cast<unsigned char>(c);
}

// One raw job (command 7 in two packets) sent to the service; true when every packet got 1.
bool SendJob(unsigned port, const std::string& data) {
  platform::AsyncSocket s;
  s.SetBlocking(300000);
  if (!s.Connect("127.0.0.1", port) || !Ack(s, 0) || !SendAll(s, Header("-1", 7)) || !Ack(s, 1)) return false;
  for (std::size_t at = 0; at < data.size(); at += kPieceBytes) {
    const bool last = at + kPieceBytes >= data.size();
    if (!SendAll(s, PacketOf(last ? 0 : static_cast<unsigned>(at / kPieceBytes + 1), data.substr(at, kPieceBytes))) ||
        FinalAck(s) != 1)
      return false;
  }
  return true;
}

// A status query (command 20) of the default printer; its time in milliseconds, -1 on failure.
double TimedStatusQuery(unsigned port) {
  const Clock::time_point start = Clock::now();
  platform::AsyncSocket s;
  s.SetBlocking(30000);
  char record[14];
  if (!s.Connect("127.0.0.1", port) || !Ack(s, 0) || !SendAll(s, Header("-1", 20)) || !Ack(s, 1)) return -1;
  for (std::size_t got = 0; got < sizeof record;) {
    const int n = s.Receive(record + got, static_cast<int>(sizeof record - got));
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return qvbench::SecondsSince(start) * 1000.0;
}

// A packet-size query (command 8), which the connections' loop answers by itself; its time in
// milliseconds, -1 on failure.
double TimedLoopQuery(unsigned port) {
  const Clock::time_point start = Clock::now();
  platform::AsyncSocket s;
  s.SetBlocking(30000);
  char value[4];
  if (!s.Connect("127.0.0.1", port) || !Ack(s, 0) || !SendAll(s, Header("-1", 8)) || !Ack(s, 1)) return -1;
  for (std::size_t got = 0; got < sizeof value;) {
    const int n = s.Receive(value + got, static_cast<int>(sizeof value - got));
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return qvbench::SecondsSince(start) * 1000.0;
}

// The baseline of a status query: the printer's state read straight from the scheduler.
double TimedDirectStatus() {
  const Clock::time_point start = Clock::now();
  DWORD status = 0;
  if (!platform::GetPrinterStatus(kPrinter, status)) return -1;
  return qvbench::SecondsSince(start) * 1000.0;
}

// Peak resident memory (KiB) and open descriptors of a process.
long PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

struct Setup : qvbench::CaptureService {
  static Setup& Get() {
    static Setup setup;
    return setup;
  }

  // Every capture file's content; waits (at most 5 minutes) until `count` files are there.
  std::multiset<std::string> Captures(std::size_t count) const {
    const fs::path out = cups.Dir() + "/out";
    for (int i = 0; i < 6000 && cups.CaptureCount(kPrinter) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::multiset<std::string> all;
    for (const auto& entry : fs::directory_iterator(out)) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.insert(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return all;
  }
  void ClearCaptures() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cups.Dir() + "/out", ec)) fs::remove(entry.path(), ec);
  }

 private:
  Setup() : CaptureService("qvl", kPrinter, "load") {}
};

// N jobs at once through the service, with status queries timed throughout.
void BM_ConcurrentRawJobsThroughService(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const int jobs = static_cast<int>(state.range(0));
  std::multiset<std::string> expected;
  for (int i = 0; i < jobs; ++i) expected.insert(JobData(i));
  double worstStatusMs = 0;
  std::vector<double> statusMs, loopMs, directMs;
  long peakFds = 0;
  int printed = 0;
  bool exact = false;
  for (auto _ : state) {
    setup.ClearCaptures();
    std::atomic<bool> done{false};
    std::atomic<int> ok{0};
    std::mutex statusLock;
    std::thread prober([&] {
      while (!done) {
        const double ms = TimedStatusQuery(setup.service->Port());
        const double loop = TimedLoopQuery(setup.service->Port());
        const double direct = TimedDirectStatus();
        peakFds = std::max(peakFds, OpenDescriptors(setup.service->Pid()));
        std::lock_guard<std::mutex> lock(statusLock);
        statusMs.push_back(ms < 0 ? 1e9 : ms);
        loopMs.push_back(loop < 0 ? 1e9 : loop);
        directMs.push_back(direct < 0 ? 1e9 : direct);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<std::thread> servers;
    for (int i = 0; i < jobs; ++i)
      servers.emplace_back([&, i] { ok += SendJob(setup.service->Port(), JobData(i)) ? 1 : 0; });
    for (std::thread& t : servers) t.join();
    done = true;
    prober.join();
    printed = ok.load();
    exact = setup.Captures(static_cast<std::size_t>(jobs)) == expected;
  }
  std::sort(statusMs.begin(), statusMs.end());
  worstStatusMs = statusMs.empty() ? 0 : statusMs.back();
  state.counters["jobs_acked"] = printed;
  state.counters["printed_exact"] = exact ? 1 : 0;
  state.counters["status_p50_ms"] = statusMs.empty() ? 0 : statusMs[statusMs.size() / 2];
  state.counters["status_max_ms"] = worstStatusMs;
  state.counters["status_queries"] = static_cast<double>(statusMs.size());
  // The loop's own answer, and the baseline: the same state read straight from the scheduler.
  state.counters["loop_query_max_ms"] = loopMs.empty() ? 0 : *std::max_element(loopMs.begin(), loopMs.end());
  state.counters["cups_status_max_ms"] = directMs.empty() ? 0 : *std::max_element(directMs.begin(), directMs.end());
  state.counters["peak_rss_MiB"] = PeakRssKiB(setup.service->Pid()) / 1024.0;
  state.counters["peak_fds"] = static_cast<double>(peakFds);
  state.SetItemsProcessed(state.iterations() * jobs);
}

// The baseline: the same N jobs straight to the same scheduler, kBaselineThreads at a time.
void BM_Baseline_SameJobsStraightToCups(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const int jobs = static_cast<int>(state.range(0));
  int printed = 0;
  for (auto _ : state) {
    setup.ClearCaptures();
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < std::min(jobs, kBaselineThreads); ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < jobs;) {
          const std::string data = JobData(i);
          http_t* http =
              httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
          const int job = http ? cupsCreateJob(http, kPrinter, "bench", 0, nullptr) : 0;
          bool sent = job > 0 && cupsStartDocument(http, kPrinter, job, "bench", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE;
          for (std::size_t at = 0; sent && at < data.size(); at += kPieceBytes)
            sent = cupsWriteRequestData(http, data.data() + at, std::min(kPieceBytes, data.size() - at)) ==
                   HTTP_STATUS_CONTINUE;
          sent = sent && cupsFinishDocument(http, kPrinter) <= IPP_STATUS_OK_EVENTS_COMPLETE;
          if (http) httpClose(http);
          ok += sent ? 1 : 0;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    printed = ok.load();
    setup.Captures(static_cast<std::size_t>(jobs));
  }
  state.counters["jobs_taken"] = printed;
  state.SetItemsProcessed(state.iterations() * jobs);
}

// A burst of connections at once against a service whose debug log is on at level 7: how many get
// their first byte.
void BM_ConnectBurstWithDebugLog(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  // The debug log lives in a directory of its own, removed with everything in it when the run ends.
  std::string pattern = (fs::temp_directory_path() / "qvbench-burst-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary directory for the debug log");
    return;
  }
  struct RemovedAtEnd {
    fs::path dir;
    ~RemovedAtEnd() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } logDir{pattern};
  qvbench::ServiceProcess logged("burst", {{"DebugLevel", 7}}, {{"DebugFile", (logDir.dir / "debug.log").string()}});
  if (!logged.Error().empty()) {
    state.SkipWithError(logged.Error().c_str());
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  int accepted = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<platform::AsyncSocket>> sockets;
    for (int i = 0; i < connections; ++i) {
      auto s = std::make_unique<platform::AsyncSocket>();
      s->SetBlocking(60000);
      if (s->Connect("127.0.0.1", logged.Port())) sockets.push_back(std::move(s));
    }
    accepted = 0;
    for (auto& s : sockets) accepted += Ack(*s, 0) ? 1 : 0;
  }
  state.counters["connections"] = connections;
  state.counters["first_byte_received"] = accepted;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--jobs=", 7) == 0) {
      g_jobCounts.clear();
      std::stringstream list(argv[i] + 7);
      for (std::string item; std::getline(list, item, ',');) g_jobCounts.push_back(std::max(1, std::atoi(item.c_str())));
    } else if (std::strncmp(argv[i], "--burst=", 8) == 0) {
      g_burst = std::max(1, std::atoi(argv[i] + 8));
    } else {
      args.push_back(argv[i]);
    }
  }
  // A thousand connections and the service's own descriptors (it inherits the limit).
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<benchmark::internal::Benchmark*> registered;
  for (int jobs : g_jobCounts) {
    registered.push_back(
        benchmark::RegisterBenchmark("BM_ConcurrentRawJobsThroughService", BM_ConcurrentRawJobsThroughService)->Arg(jobs));
    registered.push_back(
        benchmark::RegisterBenchmark("BM_Baseline_SameJobsStraightToCups", BM_Baseline_SameJobsStraightToCups)->Arg(jobs));
  }
  registered.push_back(benchmark::RegisterBenchmark("BM_ConnectBurstWithDebugLog", BM_ConnectBurstWithDebugLog)->Arg(g_burst));
  for (benchmark::internal::Benchmark* b : registered) b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
