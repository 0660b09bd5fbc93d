// Throughput of the in-process library: a raw job (16 MiB; --job-mb=64 for the full figure) handed
// to libQVClnt.so in 64 KiB SendDLLEx blocks by this program as its host, which polls each
// acknowledgement with ReceiveDLLEx; the library prints it into the capture printer of a private
// print system. In the same run, as the baseline, the same packets go to the service program over
// loopback TCP into the same printer. Both report bytes per second of job data; their ratio
// follows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/JobPackets.h"
#include "bench/support/ServiceBenchSupport.h"
#include "channel_library/exports/QVClnt.h"
#include "platform/system/Library.h"

namespace {

using qvbench::kPacketSize;
using qvbench::PacketOf;

// Name of the capture printer that Setup adds and makes the default, so jobs from both the library
// and the service end up in it; the benchmarks count and clear its captures by this name.
constexpr const char kPrinter[] = "ChannelBench";
// Must be set before Packets() first runs: that function builds its packets once, so any later
// change to this value is ignored.
std::size_t g_jobBytes = 16u << 20;  // --job-mb=N
// Filled by RateReporter from each run's bytes_per_second; a value stays 0 when its run failed,
// and the summary line is then skipped.
double g_library = 0, g_service = 0;

const std::vector<std::string>& Packets() {
  // The count is g_jobBytes / kPacketSize with any remainder dropped; sequences run 1..65535 and
  // wrap, so i = 65535 gives 1 again, while the last packet alone gets 0.
  static const std::vector<std::string> packets = [] {
    const std::size_t count = g_jobBytes / kPacketSize;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < count; ++i)
      all.push_back(PacketOf(i + 1 == count ? 0 : static_cast<unsigned>((i % 65535) + 1)));
    return all;
  }();
  return packets;
}

// The print system, the service program (the baseline) and the library in this process, which
// reads the same settings store.
struct Setup {
  qvbench::PrivatePrintSystem cups{"qvbc"};
  std::unique_ptr<qvbench::ServiceProcess> service;
  platform::Library library;
  PFN_InitializeDLL InitializeDLL = nullptr;
  PFN_FinalizeDLL FinalizeDLL = nullptr;
  PFN_OpenDLLEx OpenDLLEx = nullptr;
  PFN_SendDLLEx SendDLLEx = nullptr;
  PFN_ReceiveDLLEx ReceiveDLLEx = nullptr;
  PFN_CloseDLLEx CloseDLLEx = nullptr;
  std::string error;

  // Built on the first call from either benchmark, before its timed loop, so startup is never
  // timed; both benchmarks see the same error text.
  static Setup& Get() {
    static Setup setup;
    return setup;
  }
  // FinalizeDLL runs before the members are destroyed, while the library is still loaded and the
  // print system is still up; it is called whenever it was resolved, even if InitializeDLL(1)
  // failed.
  ~Setup() {
    if (FinalizeDLL) FinalizeDLL();
  }

 private:
  // Each step returns at the first failure with error set, so later pointers stay null and the
  // benchmarks skip.
  Setup() {
    if (!cups.Error().empty()) {
      error = cups.Error();
      return;
    }
    if (!cups.Add(kPrinter) || !cups.SetDefault(kPrinter)) {
      error = "the capture printer could not be added";
      return;
    }
    service = std::make_unique<qvbench::ServiceProcess>("channel", std::vector<std::pair<std::string, unsigned>>{});
    // Assigns and tests in one step: a non-empty text from the service ends setup.
    if (!(error = service->Error()).empty()) return;
    // libQVClnt.so is loaded from the directory of this benchmark program.
    const std::string bin = std::filesystem::path(platform::GetProgramPath()).parent_path().string() + "/";
    if (!library.Open(bin + "libQVClnt.so")) {
      error = library.ErrorText();
      return;
    }
    InitializeDLL = library.Function<PFN_InitializeDLL>("InitializeDLL");
    FinalizeDLL = library.Function<PFN_FinalizeDLL>("FinalizeDLL");
    OpenDLLEx = library.Function<PFN_OpenDLLEx>("OpenDLLEx");
    SendDLLEx = library.Function<PFN_SendDLLEx>("SendDLLEx");
    ReceiveDLLEx = library.Function<PFN_ReceiveDLLEx>("ReceiveDLLEx");
    CloseDLLEx = library.Function<PFN_CloseDLLEx>("CloseDLLEx");
    if (!InitializeDLL || !FinalizeDLL || !OpenDLLEx || !SendDLLEx || !ReceiveDLLEx || !CloseDLLEx ||
        !InitializeDLL(1)) {
      error = "the library did not start";
    }
  }
};

// Polls the connection until one byte has come; false when it is not `expected` or none came in
// two minutes.
bool LibraryAck(Setup& setup, std::uintptr_t id, char expected) {
  // The first 1001 polls spin; each one after that sleeps 10 µs, so 12,000,000 polls take at least
  // about 120 s.
  for (int i = 0; i < 12000000; ++i) {
    char c = -1;
    unsigned received = 0;
    // Returns on the first byte that arrives, matching or not; c starts at -1 only as a
    // placeholder until it is overwritten.
    if (setup.ReceiveDLLEx(id, &c, 1, &received) && received == 1) return c == expected;
    if (i > 1000) std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  return false;
}

void BM_RawJobThroughLibrary(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::vector<std::string>& packets = Packets();
  const std::string header = qvbench::RawJobHeader();
  for (auto _ : state) {
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    std::uintptr_t id = 0;
    // The handshake order is open, Ack 0, header, Ack 1; after that, each packet waits for its own
    // Ack 1 before the next is sent.
    if (!setup.OpenDLLEx(&id) || !LibraryAck(setup, id, 0) ||
        !setup.SendDLLEx(id, header.data(), static_cast<unsigned>(header.size())) || !LibraryAck(setup, id, 1)) {
      state.SkipWithError("the library did not accept the job");
      return;
    }
    for (const std::string& packet : packets) {
      if (!setup.SendDLLEx(id, packet.data(), static_cast<unsigned>(packet.size())) || !LibraryAck(setup, id, 1)) {
        state.SkipWithError("a packet was refused");
        return;
      }
    }
    setup.CloseDLLEx(id);
    // The clock keeps running until the capture appears, so the time includes the printing, not
    // just the sending.
    setup.cups.WaitForCapture(kPrinter, before);
    // Clearing captures is kept out of the timing; the next iteration takes a fresh count first
    // anyway.
    state.PauseTiming();
    setup.cups.RemoveCaptures(kPrinter);
    state.ResumeTiming();
  }
  // Counts job data only: packets × kPacketSize, without the header.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets.size() * kPacketSize));
}

void BM_Baseline_RawJobThroughService(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::vector<std::string>& packets = Packets();
  for (auto _ : state) {
    const std::size_t before = setup.cups.CaptureCount(kPrinter);
    const char* error = nullptr;
    // The same packets go over loopback TCP to the service's port; a failure reports the helper's
    // error text.
    if (!qvbench::SendRawJobOverTcp(setup.service->Port(), packets, error)) {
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

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      (run.benchmark_name().find("Baseline") != std::string::npos ? g_service : g_library) = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The flag is kept out of args so benchmark::Initialize never sees it; a non-numeric value
    // gives atoi 0, which max raises to 1 MiB.
    if (std::strncmp(argv[i], "--job-mb=", 9) == 0) {
      g_jobBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 9))) << 20;
    } else {
      args.push_back(argv[i]);
    }
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_RawJobThroughLibrary", BM_RawJobThroughLibrary),
                  benchmark::RegisterBenchmark("BM_Baseline_RawJobThroughService", BM_Baseline_RawJobThroughService)}) {
    // One iteration each, in wall-clock time, because the work is done by the library's threads
    // and by other processes.
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Placed after the argument loop so the packets are built with the parsed g_jobBytes.
  Packets();  // compressed before any clock runs
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio is printed only when both runs produced a rate.
  if (g_library > 0 && g_service > 0) {
    std::printf("job of %zu MiB: library %.1f MB/s, service over TCP %.1f MB/s, ratio library/service %.2f\n",
                g_jobBytes >> 20, g_library / 1e6, g_service / 1e6, g_library / g_service);
  }
  return 0;
}
