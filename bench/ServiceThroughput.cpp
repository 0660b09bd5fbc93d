// End-to-end throughput of the service program: a raw job (16 MiB; --job-mb=256 for the full
// figure) sent over loopback in 64 KiB packets to a running qvn32svc, which prints it into the
// capture printer of a private print system. The packets are compressed before the clock starts,
// so the figure is the client's, not the sender's. Every packet of a job carries different bytes
// (up to 1,024 different blocks, repeated beyond 64 MiB). Each benchmark runs for three kinds of
// job data (noisy text, raster rows, a PostScript page), since the client inflates every packet
// before it answers it and the sender waits for the answer. In the same run, the same job data:
//   (limit) sent in the same lockstep to a receiver in this process that reads each packet whole,
//           inflates it with libdeflate and then answers it, and does nothing else: what the
//           lockstep allows any client that inflates before it answers. Beside it, for what the
//           limit is made of: the same lockstep to a receiver that answers at once without
//           inflating, and libdeflate's time for each packet alone, its bytes in the cache;
//   (a) submitted straight to the same scheduler and printer as a raw job (what CUPS itself takes);
//   (b) copied over a plain TCP connection into a file.
// The client, the limit and (a) alternate, round by round (--rounds=N, 3 by default), so that a
// change in the machine's load falls on all of them alike. The client and the limit report the
// time per packet from its first byte sent to its acknowledgement: median, mean and 99th
// percentile; (a) the time per 64 KiB block of whole jobs, and the median, mean and 99th percentile
// of its 64 KiB writes (a write returns once the scheduler has room for it). The CPU time of the
// service and of the scheduler (with the programs it ran and waited for) is read before and after
// each job of the client and of (a): --job-mb=1 --rounds=20 gives the CPU cost of a 1 MiB job
// either way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"

namespace {

using qvbench::kPacketSize;
using qvbench::SendAll;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

constexpr const char kPrinter[] = "Bench";
constexpr std::size_t kMostDistinctBlocks = 1024;
std::size_t g_jobBytes = 16u << 20;  // --job-mb=N
int g_rounds = 3;                    // --rounds=N

constexpr int kKinds = 3;

std::size_t BlockCount() { return g_jobBytes / kPacketSize; }

// The job data of one kind: its different blocks, and each of them compressed and framed (the
// sequence number is written into the packet as it is sent).
struct JobData {
  std::vector<std::string> blocks;
  std::vector<std::string> packets;
  std::vector<double> inflateMicros;  // per packet, libdeflate here

  explicit JobData(int kind) : blocks(qvbench::DistinctBlocks(kind, std::min(BlockCount(), kMostDistinctBlocks))) {
    for (const std::string& block : blocks) packets.push_back(qvbench::FramedPacket(1, qvbench::Compressed(block)));
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::string out(kPacketSize, '\0');
    for (const std::string& packet : packets) {
      // The fastest of a few, as the inflation of a packet whose bytes are in the cache.
      double best = 1e9;
      for (int attempt = 0; attempt < 5; ++attempt) {
        const Clock::time_point start = Clock::now();
        std::size_t produced = 0;
        libdeflate_zlib_decompress(decompressor, packet.data() + 10, packet.size() - 10, out.data(), out.size(),
                                   &produced);
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      inflateMicros.push_back(best);
    }
    libdeflate_free_decompressor(decompressor);
  }
  static JobData& Of(int kind) {
    static std::map<int, std::unique_ptr<JobData>> all;
    std::unique_ptr<JobData>& data = all[kind];
    if (!data) data = std::make_unique<JobData>(kind);
    return *data;
  }
};

// Per-packet times of every round, per kind: the client's, the limit's; and the time per block
// straight to CUPS; for the summary at the end.
struct Samples {
  std::vector<double> client, limit, answeredAtOnce, cupsPerBlock;
  // Each 64 KiB write of (a), from its call to its return: how evenly the scheduler takes a job.
  std::vector<double> cupsWrites;
  double clientSeconds = 0, cupsSeconds = 0;
  // CPU seconds of the service and of the scheduler over the client's jobs; the scheduler's over (a).
  double serviceCpu = 0, schedulerCpuForClient = 0, schedulerCpuDirect = 0;
  int clientJobs = 0, cupsJobs = 0;
};
Samples g_samples[kKinds];

struct Summary {
  double median = 0, mean = 0, p99 = 0;
};
Summary Summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return s;
}

// CPU seconds the process has used, with those of its children it has waited for; 0 when it
// cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime, cstime are fields 14 to 17.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t SchedulerPid(const qvbench::PrivatePrintSystem& cups) {
  std::ifstream file(cups.Dir() + "/cupsd.pid");
  pid_t pid = 0;
  file >> pid;
  return pid;
}

void SetCounters(benchmark::State& state, const std::vector<double>& micros) {
  const Summary s = Summarise(micros);
  state.counters["median_us"] = s.median;
  state.counters["mean_us"] = s.mean;
  state.counters["p99_us"] = s.p99;
}

// Sends the job in lockstep to `port` and adds the time of each packet, from its first byte sent to
// its acknowledgement, to `micros`; null, or what went wrong.
const char* SendTimedJob(unsigned port, JobData& data, std::vector<double>& micros) {
  platform::AsyncSocket s;
  s.SetBlocking(120000);
  if (!s.Connect("127.0.0.1", port) || !qvbench::Ack(s, 0) || !SendAll(s, qvbench::RawJobHeader()) ||
      !qvbench::Ack(s, 1)) {
    return "the receiver did not accept the job";
  }
  const std::size_t count = BlockCount();
  for (std::size_t i = 0; i < count; ++i) {
    std::string& packet = data.packets[i % data.packets.size()];
    const unsigned sequence = i + 1 == count ? 0 : static_cast<unsigned>((i % 65535) + 1);
    packet[0] = static_cast<char>(sequence & 0xFF);
    packet[1] = static_cast<char>(sequence >> 8);
    const Clock::time_point start = Clock::now();
    if (!SendAll(s, packet) || !qvbench::Ack(s, 1)) return "a packet was refused";
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  s.Close();
  return nullptr;
}

bool ReadExactly(int fd, char* into, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read(fd, into + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The lockstep without a client: a receiver that reads each packet whole and answers it, with
// `inflate` only once it has inflated the packet into a block of its own (a packet that does not
// inflate to a whole block is answered with 0).
const char* LockstepReceiverRun(JobData& data, bool inflate, std::vector<double>& micros) {
  unsigned port = 0;
  const int listener = qvbench::LoopbackListener(port);
  std::thread receiver([listener, inflate] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buffer(compressBound(kPacketSize) + 64 + 10);
    std::vector<char> block(kPacketSize);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const char zero = 0, one = 1;
    bool ok = decompressor != nullptr && write(fd, &zero, 1) == 1 &&
              ReadExactly(fd, buffer.data(), qvbench::RawJobHeader().size()) && write(fd, &one, 1) == 1;
    while (ok) {
      // The header and the data as they come, in one read where they are there (the sender sends
      // nothing more before the answer).
      std::size_t have = 0, size = 0;
      do {
        const ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
        ok = n > 0;
        have += ok ? static_cast<std::size_t>(n) : 0;
        const auto* header = reinterpret_cast<const unsigned char*>(buffer.data());
        if (have >= 10) size = header[2] | header[3] << 8 | header[4] << 16 | std::size_t{header[5]} << 24;
        ok = ok && 10 + size <= buffer.size();
      } while (ok && (have < 10 || have < 10 + size));
      if (!ok) break;
      std::size_t produced = block.size();
      const bool whole = !inflate || (libdeflate_zlib_decompress(decompressor, buffer.data() + 10, size, block.data(),
                                                                 block.size(), &produced) == LIBDEFLATE_SUCCESS &&
                                      produced == block.size());
      ok = write(fd, whole ? &one : &zero, 1) == 1;
      if (ok && buffer[0] == 0 && buffer[1] == 0) break;
    }
    libdeflate_free_decompressor(decompressor);
    close(fd);
  });
  const char* error = SendTimedJob(port, data, micros);
  if (error) shutdown(listener, SHUT_RDWR);  // a receiver still waiting for the connection stops
  receiver.join();
  close(listener);
  return error;
}

// The print system with its capture printer, and the service printing into it.
struct Setup : qvbench::CaptureService {
  static Setup& Get() {
    static Setup setup;
    return setup;
  }

 private:
  Setup() : CaptureService("qvb", kPrinter, "throughput") {}
};

void Limit(benchmark::State& state, int kind) {
  JobData& data = JobData::Of(kind);
  std::vector<double> micros, atOnce;
  for (auto _ : state) {
    const char* error = LockstepReceiverRun(data, true, micros);
    if (error == nullptr) {
      // Not timed by the benchmark's clock, which is the limit's.
      state.PauseTiming();
      error = LockstepReceiverRun(data, false, atOnce);
      state.ResumeTiming();
    }
    if (error != nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  SetCounters(state, micros);
  g_samples[kind].limit.insert(g_samples[kind].limit.end(), micros.begin(), micros.end());
  g_samples[kind].answeredAtOnce.insert(g_samples[kind].answeredAtOnce.end(), atOnce.begin(), atOnce.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockCount() * kPacketSize));
}

void RawJobThroughService(benchmark::State& state, int kind) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  JobData& data = JobData::Of(kind);
  std::vector<double> micros;
  const pid_t scheduler = SchedulerPid(setup.cups);
  for (auto _ : state) {
    const double serviceCpu = CpuSeconds(setup.service->Pid()), schedulerCpu = CpuSeconds(scheduler);
    const Clock::time_point start = Clock::now();
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    if (const char* error = SendTimedJob(setup.service->Port(), data, micros)) {
      state.SkipWithError(error);
      return;
    }
    setup.cups.WaitForCapture(kPrinter, before);
    g_samples[kind].clientSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    g_samples[kind].serviceCpu += CpuSeconds(setup.service->Pid()) - serviceCpu;
    g_samples[kind].schedulerCpuForClient += CpuSeconds(scheduler) - schedulerCpu;
    ++g_samples[kind].clientJobs;
    state.PauseTiming();
    setup.cups.RemoveCaptures(kPrinter);
    state.ResumeTiming();
  }
  SetCounters(state, micros);
  g_samples[kind].client.insert(g_samples[kind].client.end(), micros.begin(), micros.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockCount() * kPacketSize));
}

// (a) The same job data straight to the same printer: Create-Job and Send-Document in 64 KiB
// writes, until the capture file is complete.
void RawJobStraightToCups(benchmark::State& state, int kind) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const JobData& data = JobData::Of(kind);
  const std::size_t blocks = BlockCount();
  const pid_t scheduler = SchedulerPid(setup.cups);
  for (auto _ : state) {
    const double schedulerCpu = CpuSeconds(scheduler);
    const Clock::time_point start = Clock::now();
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    const int job = http ? cupsCreateJob(http, kPrinter, "bench", 0, nullptr) : 0;
    bool ok = job > 0 && cupsStartDocument(http, kPrinter, job, "bench", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE;
    for (std::size_t i = 0; ok && i < blocks; ++i) {
      const Clock::time_point writeStart = Clock::now();
      ok = cupsWriteRequestData(http, data.blocks[i % data.blocks.size()].data(), kPacketSize) == HTTP_STATUS_CONTINUE;
      const std::chrono::duration<double, std::micro> took = Clock::now() - writeStart;
      g_samples[kind].cupsWrites.push_back(took.count());
    }
    ok = ok && cupsFinishDocument(http, kPrinter) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    if (http) httpClose(http);
    if (!ok) {
      state.SkipWithError("the scheduler did not take the job");
      return;
    }
    setup.cups.WaitForCapture(kPrinter, before);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_samples[kind].cupsSeconds += seconds;
    g_samples[kind].schedulerCpuDirect += CpuSeconds(scheduler) - schedulerCpu;
    ++g_samples[kind].cupsJobs;
    g_samples[kind].cupsPerBlock.push_back(seconds * 1e6 / static_cast<double>(blocks));
    state.PauseTiming();
    setup.cups.RemoveCaptures(kPrinter);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * kPacketSize));
}

// (b) A plain TCP copy of the same bytes into a file on the same machine.
void PlainTcpCopyToFile(benchmark::State& state, int kind) {
  const fs::path target = fs::temp_directory_path() / ("qvbench-copy-" + std::to_string(getpid()));
  for (auto _ : state) qvbench::PlainTcpCopyToFile(target, BlockCount(), JobData::Of(kind).blocks.front());
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BlockCount() * kPacketSize));
}

void PrintSummary() {
  for (int kind = 0; kind < kKinds; ++kind) {
    const Samples& s = g_samples[kind];
    // A run filtered to fewer benchmarks reports what it measured.
    if (s.client.empty() && s.limit.empty() && s.cupsPerBlock.empty()) continue;
    const Summary client = Summarise(s.client), limit = Summarise(s.limit), cups = Summarise(s.cupsPerBlock);
    const JobData& data = JobData::Of(kind);
    std::size_t compressed = 0;
    for (const std::string& packet : data.packets) compressed += packet.size() - 10;
    std::printf("\n%s, job of %zu MiB, %d rounds, packets of %.1f KB on average:\n", qvbench::JobDataKindName(kind),
                g_jobBytes >> 20, g_rounds, static_cast<double>(compressed) / data.packets.size() / 1e3);
    std::printf("  per packet, µs   median    mean     p99\n");
    if (!s.client.empty()) {
      std::printf("  client         %7.0f %7.0f %7.0f\n", client.median, client.mean, client.p99);
    }
    if (!s.limit.empty()) {
      std::printf("  limit          %7.0f %7.0f %7.0f   (inflated, then answered)\n", limit.median, limit.mean,
                  limit.p99);
      const Summary atOnce = Summarise(s.answeredAtOnce);
      std::printf("    made of: answered at once without inflating %.0f µs median, %.0f mean; libdeflate alone, bytes in\n"
                  "    the cache, %.0f µs median\n",
                  atOnce.median, atOnce.mean, Summarise(data.inflateMicros).median);
    }
    if (!s.cupsPerBlock.empty()) {
      const Summary writes = Summarise(s.cupsWrites);
      std::printf("  CUPS direct    %7.0f %7.0f           (per 64 KiB, whole jobs)\n", cups.median, cups.mean);
      std::printf("    each 64 KiB write %7.0f %7.0f %7.0f   (p99/median %.2f: how evenly the scheduler takes a job)\n",
                  writes.median, writes.mean, writes.p99, writes.median > 0 ? writes.p99 / writes.median : 0.0);
    }
    if (!s.client.empty() && !s.limit.empty()) {
      std::printf("  client/limit (limit time over client time): median %.2f, mean %.2f; p99/median: client %.2f, limit %.2f\n",
                  limit.median / client.median, limit.mean / client.mean, client.p99 / client.median,
                  limit.p99 / limit.median);
    }
    if (s.clientJobs > 0 && s.cupsJobs > 0) {
      std::printf("  client/CUPS-direct (throughput, whole jobs): %.2f\n", s.cupsSeconds / s.clientSeconds);
    }
    if (s.clientJobs > 0) {
      std::printf("  CPU per job through the client: service %.1f ms, scheduler beside it %.1f ms\n",
                  s.serviceCpu * 1e3 / s.clientJobs, s.schedulerCpuForClient * 1e3 / s.clientJobs);
    }
    if (s.cupsJobs > 0) {
      std::printf("  CPU per job sent straight to the scheduler: %.1f ms\n", s.schedulerCpuDirect * 1e3 / s.cupsJobs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--job-mb=", 9) == 0) {
      g_jobBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 9))) << 20;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      args.push_back(argv[i]);
    }
  }
  // Registered in the order they run: per kind, the client, the limit and CUPS direct alternate.
  std::vector<benchmark::internal::Benchmark*> registered;
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string suffix = "/" + std::to_string(kind);
    for (int round = 1; round <= g_rounds; ++round) {
      const std::string name = suffix + "/round:" + std::to_string(round);
      registered.push_back(benchmark::RegisterBenchmark(("BM_RawJobThroughService" + name).c_str(),
                                                        RawJobThroughService, kind));
      registered.push_back(benchmark::RegisterBenchmark(("BM_Limit_InflatedThenAnswered" + name).c_str(),
                                                        Limit, kind));
      registered.push_back(benchmark::RegisterBenchmark(("BM_Baseline_RawJobStraightToCups" + name).c_str(),
                                                        RawJobStraightToCups, kind));
    }
    registered.push_back(
        benchmark::RegisterBenchmark(("BM_Baseline_PlainTcpCopyToFile" + suffix).c_str(), PlainTcpCopyToFile, kind));
  }
  for (auto* b : registered) b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  for (int kind = 0; kind < kKinds; ++kind) JobData::Of(kind);  // compressed before any clock runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
