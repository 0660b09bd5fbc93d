// Throughput of the ICA plug-in: a raw job (16 MiB; --job-mb=64 for the full figure) sent over
// loopback TCP to qvicahost, which hands it to libQVClnICA.so as the ICA client would (writes of
// at most 2048 bytes back to the server), the plug-in to libQVClnt.so beside it, and the library
// prints it into the capture printer of a private print system. In the same run, as the baseline,
// the same packets go to qvchannelhost, which hands them to the library directly. Both report
// bytes per second of job data; their ratio follows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"
#include "platform/system/Process.h"

namespace {

using qvbench::kPacketSize;
using qvbench::PacketOf;

constexpr const char kPrinter[] = "IcaBench";
std::size_t g_jobBytes = 16u << 20;  // --job-mb=N
double g_plugin = 0, g_channel = 0;

const std::vector<std::string>& Packets() {
  static const std::vector<std::string> packets = [] {
    const std::size_t count = g_jobBytes / kPacketSize;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < count; ++i)
      all.push_back(PacketOf(i + 1 == count ? 0 : static_cast<unsigned>((i % 65535) + 1)));
    return all;
  }();
  return packets;
}

// The print system and the two hosts, each with the library beside the build's programs.
struct Setup {
  qvbench::PrivatePrintSystem cups{"qvbi"};
  std::unique_ptr<qvbench::ServiceProcess> plugin, channel;
  std::string error;

  static Setup& Get() {
    static Setup setup;
    return setup;
  }

 private:
  Setup() {
    if (!cups.Error().empty()) {
      error = cups.Error();
      return;
    }
    if (!cups.Add(kPrinter) || !cups.SetDefault(kPrinter)) {
      error = "the capture printer could not be added";
      return;
    }
    const std::string bin = std::filesystem::path(platform::GetProgramPath()).parent_path().string() + "/";
    plugin = std::make_unique<qvbench::ServiceProcess>(
        "ica", std::vector<std::pair<std::string, unsigned>>{}, std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::string>{"qvicahost", "--port", "%PORT%", bin + "libQVClnICA.so"});
    if (!(error = plugin->Error()).empty()) return;
    channel = std::make_unique<qvbench::ServiceProcess>(
        "icabase", std::vector<std::pair<std::string, unsigned>>{}, std::vector<std::pair<std::string, std::string>>{},
        std::vector<std::string>{"qvchannelhost", "--port", "%PORT%", bin + "libQVClnt.so"});
    error = channel->Error();
  }
};

void RawJob(benchmark::State& state, unsigned (*port)(const Setup&)) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::vector<std::string>& packets = Packets();
  for (auto _ : state) {
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    const char* error = nullptr;
    if (!qvbench::SendRawJobOverTcp(port(setup), packets, error)) {
      state.SkipWithError(error);
      return;
    }
    setup.cups.WaitForCapture(kPrinter, before);
    state.PauseTiming();
    setup.cups.RemoveCaptures(kPrinter);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets.size() * kPacketSize));
}

void BM_RawJobThroughIcaPlugin(benchmark::State& state) {
  RawJob(state, [](const Setup& s) { return s.plugin->Port(); });
}

void BM_Baseline_RawJobThroughChannelHost(benchmark::State& state) {
  RawJob(state, [](const Setup& s) { return s.channel->Port(); });
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      (run.benchmark_name().find("Baseline") != std::string::npos ? g_channel : g_plugin) = rate->second.value;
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
  for (auto* b : {benchmark::RegisterBenchmark("BM_RawJobThroughIcaPlugin", BM_RawJobThroughIcaPlugin),
                  benchmark::RegisterBenchmark("BM_Baseline_RawJobThroughChannelHost",
                                               BM_Baseline_RawJobThroughChannelHost)}) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Packets();  // compressed before any clock runs
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_plugin > 0 && g_channel > 0) {
    std::printf("job of %zu MiB: plug-in %.1f MB/s, channel host %.1f MB/s, ratio plug-in/channel host %.2f\n",
                g_jobBytes >> 20, g_plugin / 1e6, g_channel / 1e6, g_plugin / g_channel);
  }
  return 0;
}
