// End-to-end throughput of the service program: a raw job (16 MiB; --job-mb=256 for the full
// figure) sent over loopback in 64 KiB packets to a running qvn32svc, which prints it into the
// capture printer of a private print system. The packets are compressed before the clock starts,
// so the figure is the client's, not the sender's. Each benchmark runs for three kinds of job data
// (argument 0: noisy text, 1: raster rows, 2: a PostScript page), since the client inflates every
// packet before it answers it and the sender waits for the answer. In the same run, the same job data:
//   (a) submitted straight to the same scheduler and printer as a raw job (what CUPS itself takes),
//   (b) copied over a plain TCP connection into a file.
// All report bytes per second of job data; the ratios client/CUPS-direct and client/TCP follow.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"

namespace {

using qvbench::Block;
using qvbench::kPacketSize;
using qvbench::PackedBlock;
using qvbench::PacketOf;
using qvbench::SendAll;

namespace fs = std::filesystem;

constexpr const char kPrinter[] = "Bench";
std::size_t g_jobBytes = 16u << 20;  // --job-mb=N

// Bytes per second of each way of moving the job, per kind of job data, for the ratios.
constexpr int kKinds = 3;
double g_client[kKinds] = {}, g_cupsDirect[kKinds] = {}, g_tcp[kKinds] = {};

int KindOf(const benchmark::State& state) {
  return state.range(0) >= 0 && state.range(0) < kKinds ? static_cast<int>(state.range(0)) : 0;
}

// Every packet of the job, compressed and framed before any clock runs.
const std::vector<std::string>& Packets(int kind) {
  auto make = [](int of) {
    const std::size_t count = g_jobBytes / kPacketSize;
    std::vector<std::string> all;
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned sequence = i + 1 == count ? 0 : static_cast<unsigned>((i % 65535) + 1);
      all.push_back(PacketOf(sequence, of));
    }
    return all;
  };
  static const std::vector<std::string> noisy = make(qvbench::kNoisyText);
  static const std::vector<std::string> raster = make(qvbench::kRasterRows);
  static const std::vector<std::string> postScript = make(qvbench::kPostScriptPage);
  return kind == qvbench::kRasterRows ? raster : kind == qvbench::kPostScriptPage ? postScript : noisy;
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

void BM_RawJobThroughService(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::vector<std::string>& packets = Packets(KindOf(state));
  state.SetLabel(qvbench::JobDataKindName(KindOf(state)));
  for (auto _ : state) {
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    const char* error = nullptr;
    if (!qvbench::SendRawJobOverTcp(setup.service->Port(), packets, error)) {
      state.SkipWithError(error);
      return;
    }
    setup.cups.WaitForCapture(kPrinter, before);
  }
  const double bytes = static_cast<double>(state.iterations() * packets.size() * kPacketSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// (a) The same job data straight to the same printer: Create-Job and Send-Document in 64 KiB
// writes, until the capture file is complete.
void BM_Baseline_RawJobStraightToCups(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::size_t blocks = g_jobBytes / kPacketSize;
  for (auto _ : state) {
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    const int job = http ? cupsCreateJob(http, kPrinter, "bench", 0, nullptr) : 0;
    bool ok = job > 0 && cupsStartDocument(http, kPrinter, job, "bench", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE;
    for (std::size_t i = 0; ok && i < blocks; ++i) {
      ok = cupsWriteRequestData(http, Block(KindOf(state)).data(), kPacketSize) == HTTP_STATUS_CONTINUE;
    }
    ok = ok && cupsFinishDocument(http, kPrinter) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    if (http) httpClose(http);
    if (!ok) {
      state.SkipWithError("the scheduler did not take the job");
      return;
    }
    setup.cups.WaitForCapture(kPrinter, before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * kPacketSize));
}

// (b) A plain TCP copy of the same bytes into a file on the same machine.
void BM_Baseline_PlainTcpCopyToFile(benchmark::State& state) {
  const fs::path target = fs::temp_directory_path() / ("qvbench-copy-" + std::to_string(getpid()));
  const std::size_t blocks = g_jobBytes / kPacketSize;
  for (auto _ : state) qvbench::PlainTcpCopyToFile(target, blocks, Block(KindOf(state)));
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * kPacketSize));
}

// Keeps the bytes per second of each benchmark for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      // The kind is the benchmark's argument: "/0", "/1" or "/2" in its name.
      const int kind = name.find("/2") != std::string::npos ? 2 : name.find("/1") != std::string::npos ? 1 : 0;
      double* target = name.find("StraightToCups") != std::string::npos ? g_cupsDirect
                       : name.find("PlainTcp") != std::string::npos     ? g_tcp
                                                                        : g_client;
      target[kind] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--job-mb=", 9) == 0) {
      g_jobBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 9))) << 20;
    } else {
      args.push_back(argv[i]);
    }
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_RawJobThroughService", BM_RawJobThroughService),
                  benchmark::RegisterBenchmark("BM_Baseline_RawJobStraightToCups", BM_Baseline_RawJobStraightToCups),
                  benchmark::RegisterBenchmark("BM_Baseline_PlainTcpCopyToFile", BM_Baseline_PlainTcpCopyToFile)}) {
    b->Arg(qvbench::kNoisyText)->Arg(qvbench::kRasterRows)->Arg(qvbench::kPostScriptPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Packets(qvbench::kNoisyText);  // compressed before any clock runs
  Packets(qvbench::kRasterRows);
  Packets(qvbench::kPostScriptPage);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int kind = 0; kind < kKinds; ++kind) {
    if (g_client[kind] > 0 && g_cupsDirect[kind] > 0 && g_tcp[kind] > 0) {
      std::printf("job of %zu MiB of %s (packets of %zu bytes): client %.1f MB/s, CUPS direct %.1f MB/s, plain TCP copy %.1f MB/s\n",
                  g_jobBytes >> 20, qvbench::JobDataKindName(kind), PackedBlock(kind).size(), g_client[kind] / 1e6,
                  g_cupsDirect[kind] / 1e6, g_tcp[kind] / 1e6);
      std::printf("ratio client/CUPS-direct %.2f, client/TCP %.2f\n", g_client[kind] / g_cupsDirect[kind],
                  g_client[kind] / g_tcp[kind]);
    }
  }
  return 0;
}
