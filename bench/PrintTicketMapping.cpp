// What a cache worker pays for one printer's advanced capabilities: CCapabilityMapper::MapPrinter
// on the finishing test printer of a private print system (the printer definitions decoded, the
// provider asked for the capabilities and the default ticket, both documents walked), beside its
// parts measured in the same run: the provider's two documents alone, and the definitions alone.
// All report milliseconds per printer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/system/Process.h"
#include "printers/properties/PrinterProperty.h"
#include "printers/tickets/CapabilityMapper.h"
#include "printers/tickets/PTDatabase.h"
#include "printers/tickets/PTWrapper.h"
#include "printers/tickets/PrintTicketDll.h"
#include "printers/tickets/PrintTicketQueries.h"

namespace {

constexpr const char* kPrinter = "BenchFinishing";

// A private print system with the finishing printer, started once.
class PrintSystem {
 public:
  static PrintSystem& Get() {
    static PrintSystem system;
    return system;
  }
  ~PrintSystem() {
    if (!m_cups.empty()) platform::RunProgram({Script(), "stop", m_cups});
  }
  const std::string& Error() const { return m_error; }
  CPTWrapper& Provider() { return m_provider; }

 private:
  static std::string Script() { return std::string(QV_SOURCE_DIR) + "/tests/support/private-cupsd.sh"; }

  PrintSystem() {
    if (platform::RunProgram({Script(), "available"}) != 0) {
      m_error = "no CUPS scheduler to run privately";
      return;
    }
    m_cups = "/tmp/qvbt-" + std::to_string(getpid());
    const std::string ppd = std::string(QV_SOURCE_DIR) + "/tests/support/ppd/qvtest-finishing.ppd";
    if (platform::RunProgram({Script(), "start", m_cups, std::to_string(getpid())}) != 0 ||
        platform::RunProgram({Script(), "add", m_cups, kPrinter, ppd}) != 0) {
      m_error = "the private print system did not start";
      return;
    }
    setenv("CUPS_SERVER", (m_cups + "/cups.sock").c_str(), 1);
    setenv("CUPS_SERVERROOT", (m_cups + "/client").c_str(), 1);
    if (m_provider.Load() != 0) {
      m_error = "the print-ticket provider is not beside the benchmark";
    }
  }

  std::string m_cups;
  std::string m_error;
  CPTWrapper m_provider;
};

bool Ready(benchmark::State& state) {
  const std::string& error = PrintSystem::Get().Error();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  return true;
}

void BM_MapPrinter(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    CCapabilityMapper mapper(PrintSystem::Get().Provider());
    auto set = CPrinterProperty::CreateCapabilitySet();
    mapper.MapPrinter(kPrinter, set.get(), "");
    if (set->GetInt32(2, 0) == 0) {
      state.SkipWithError("the printer reported no capabilities");
      return;
    }
  }
}

void BM_ProviderDocumentsOnly(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    std::string capabilities, ticket;
    GetPrintCapabilities(PrintSystem::Get().Provider(), kPrinter, capabilities);
    GetUserPrintTicket(PrintSystem::Get().Provider(), kPrinter, ticket);
    benchmark::DoNotOptimize(capabilities.size() + ticket.size());
  }
}

void BM_DefinitionsOnly(benchmark::State& state) {
  for (auto _ : state) {
    CPTDatabase database;
    CPrintTicketDll library;
    benchmark::DoNotOptimize(database.LoadFromDll(library));
  }
}

}  // namespace

BENCHMARK(BM_MapPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderDocumentsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefinitionsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
