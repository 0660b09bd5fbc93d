// The service program at scale: a private print system with many queues (1,000 with --queues=1000;
// a tenth of them with a PPD of 34 paper sizes), the service started against it. Measured, each
// beside what the same work costs without the client in the same run:
//   start-up to listening            beside one CUPS-Get-Printers answer read straight from CUPS
//   list reply (command 14) built    beside copying the finished reply
//   list reply over loopback         beside a plain TCP exchange of the same sizes
//   status (command 20)              beside the printer's state read straight from CUPS
//   properties (command 17), first   beside the printer's attributes and PPD read straight from CUPS
//   properties, cached               (the same baseline)
//   cache fill of every queue        beside reading every queue's attributes and PPD from CUPS with
//                                    as many threads as the cache has workers
// and the scheduler requests each costs (counted in the scheduler's access log).
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jobs/replies/PrinterListReply.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/Process.h"
#include "printers/cache/CacheController.h"
#include "printers/properties/PrinterProperty.h"
#include "bench/support/ServiceBenchSupport.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

int g_queues = 50;  // --queues=N
// --cups-dir=DIR: the scheduler's directory, kept after the run; a later run with the same
// directory uses the queues it already holds instead of adding them again (which takes minutes).
std::string g_cupsDir;

std::string QueueName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Scale-%04d", i);
  return name;
}
bool HasPpd(int i) { return i % 10 == 0; }

// A PPD of 34 paper sizes, as an office laser printer's.
std::string WritePpd(const std::string& path) {
  std::string sizes;
  for (int i = 0; i < 34; ++i) {
    const int w = 200 + 17 * i, h = 300 + 23 * i;
    sizes += "*PageSize S" + std::to_string(i) + "/Size " + std::to_string(i) + ": \"<</PageSize[" +
             std::to_string(w) + " " + std::to_string(h) + "]>>setpagedevice\"\n";
    sizes += "*ImageableArea S" + std::to_string(i) + ": \"12 12 " + std::to_string(w - 12) + " " +
             std::to_string(h - 12) + "\"\n";
    sizes += "*PaperDimension S" + std::to_string(i) + ": \"" + std::to_string(w) + " " + std::to_string(h) + "\"\n";
  }
  std::ofstream(path) << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                         "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"SCALE.PPD\"\n"
                         "*Manufacturer: \"Generic\"\n*Product: \"(Scale)\"\n*ModelName: \"Scale Laser\"\n"
                         "*ShortNickName: \"Scale Laser\"\n*NickName: \"Scale Laser\"\n*PSVersion: \"(3010.000) 0\"\n"
                         "*LanguageLevel: \"3\"\n*ColorDevice: True\n*DefaultColorSpace: RGB\n"
                         "*OpenUI *PageSize: PickOne\n*DefaultPageSize: S0\n"
                      << sizes
                      << "*CloseUI: *PageSize\n*DefaultImageableArea: S0\n*DefaultPaperDimension: S0\n"
                         "*OpenUI *InputSlot: PickOne\n*DefaultInputSlot: Upper\n*InputSlot Upper/Tray 1: \"\"\n"
                         "*InputSlot Lower/Tray 2: \"\"\n*CloseUI: *InputSlot\n"
                         "*OpenUI *Duplex: PickOne\n*DefaultDuplex: None\n*Duplex None/Off: \"\"\n"
                         "*Duplex DuplexNoTumble/Long Edge: \"\"\n*CloseUI: *Duplex\n"
                         "*DefaultResolution: 600dpi\n";
  return path;
}

std::string Le32(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}
std::uint32_t ReadLe32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string Header(int printerId, std::uint32_t command, std::uint32_t parameter) {
  std::string h(20, '\0');
  const std::string id = std::to_string(printerId);
  h.replace(0, id.size(), id);
  return h + Le32(2) + Le32(command) + Le32(0) + Le32(parameter);
}

// One exchange with the service: the first byte, a command, its acknowledgement and its answer.
class Client {
 public:
  explicit Client(unsigned port) {
    m_socket.SetBlocking(30000);
    m_ok = m_socket.Connect("127.0.0.1", port) && Read(1).size() == 1;
  }
  bool Send(const std::string& b) {
    for (std::size_t done = 0; done < b.size();) {
      const int n = m_socket.Send(b.data() + done, static_cast<int>(b.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string Read(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const int n = m_socket.Receive(out.data() + got, static_cast<int>(count - got));
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
    }
    return out;
  }
  // The command's acknowledgement (2, still working, waited through).
  int Command(int printerId, std::uint32_t command, std::uint32_t parameter) {
    if (!m_ok || !Send(Header(printerId, command, parameter))) return -1;
    for (;;) {
      const std::string ack = Read(1);
      if (ack.empty()) return -1;
      if (ack[0] != 2) return static_cast<unsigned char>(ack[0]);
    }
  }
  // An answer that starts with its own length (the list and property entries).
  std::string Sized() {
    const std::string size = Read(4);
    return size.size() == 4 ? size + Read(ReadLe32(size, 0)) : std::string();
  }

 private:
  platform::AsyncSocket m_socket;
  bool m_ok = false;
};

// The private print system with its queues.
class PrintSystem : public qvbench::PrivatePrintSystem {
 public:
  static PrintSystem& Get() {
    static PrintSystem system;
    return system;
  }
  double AddSeconds() const { return m_addSeconds; }

 private:
  PrintSystem() : PrivatePrintSystem("qvsc", g_cupsDir) {
    if (!Error().empty()) return;
    const std::string ppd = WritePpd(Dir() + "/scale.ppd");
    if (PrintersAtStart() >= g_queues) return;
    // Queues are added by as many lpadmin processes at a time as there are cores.
    const qvbench::Clock::time_point start = qvbench::Clock::now();
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> adders;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t) {
      adders.emplace_back([&] {
        for (int i; (i = next++) < g_queues;) {
          if (!Add(QueueName(i), HasPpd(i) ? ppd : std::string())) ++failed;
        }
      });
    }
    for (std::thread& t : adders) t.join();
    m_addSeconds = qvbench::SecondsSince(start);
    if (failed > 0 || !SetDefault(QueueName(0))) {
      SetError(std::to_string(failed.load()) + " queues could not be added");
    }
  }

  double m_addSeconds = 0;
};

// A service program with the printer IDs of its list.
class Service : public qvbench::ServiceProcess {
 public:
  Service(const std::string& name, bool caching)
      : ServiceProcess(name, {{"CachePrinterProperties", caching ? 1u : 0u}}) {}

  // Printer IDs by name, from the list reply.
  std::map<std::string, int> Ids() const {
    Client client(Port());
    std::map<std::string, int> ids;
    if (client.Command(-1, 14, 0) != 1) return ids;
    const std::string body = client.Sized().substr(4);
    std::size_t at = 4;
    const unsigned count = static_cast<unsigned char>(body[0]) | static_cast<unsigned char>(body[1]) << 8;
    for (unsigned i = 0; i < count && at + 20 <= body.size(); ++i) {
      const int id = static_cast<std::int16_t>(static_cast<unsigned char>(body[at]) |
                                               static_cast<unsigned char>(body[at + 1]) << 8);
      const unsigned rest = static_cast<unsigned char>(body[at + 18]) | static_cast<unsigned char>(body[at + 19]) << 8;
      std::string name;
      for (std::size_t c = at + 20; c + 1 < at + 20 + rest && body[c] != 0; c += 2) name += body[c];
      ids[name] = id;
      at += 20 + rest;
    }
    return ids;
  }
};

// The service without its property cache: every command 17 gathers.
Service& Uncached() {
  static Service service("uncached", false);
  return service;
}
// The service with its property cache.
Service& Cached() {
  static Service service("cached", true);
  return service;
}

#define REQUIRE_SYSTEM(state)                                        \
  PrintSystem& system = PrintSystem::Get();                          \
  if (!system.Error().empty()) {                                     \
    state.SkipWithError(system.Error().c_str());                     \
    return;                                                          \
  }

// The printer's description and PPD read straight from CUPS, on a connection kept open.
bool ReadDirect(http_t* http, const std::string& printer, bool withPpd) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://localhost/printers/" + printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char* const kAttributes[] = {"printer-name",  "device-uri",           "printer-make-and-model",
                                            "printer-info",  "printer-location",     "printer-state",
                                            "printer-state-reasons", "printer-config-change-time"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 8, nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(http, request, "/");
  const bool ok = response != nullptr;
  ippDelete(response);
  if (!ok || !withPpd) return ok;
  char file[1024] = "";
  time_t modified = 0;
  const http_status_t status = cupsGetPPD3(http, printer.c_str(), &modified, file, sizeof file);
  if (file[0]) unlink(file);
  return status == HTTP_STATUS_OK;
}

http_t* DirectConnection() {
  return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
}

// One CUPS-Get-Printers request with the attributes the printer list reads.
void ReadAllPrinters() {
  http_t* http = DirectConnection();
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttributes[] = {"printer-name", "printer-info",          "printer-location",
                                            "printer-make-and-model", "device-uri", "printer-state",
                                            "printer-state-reasons", "printer-type"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 8, nullptr, kAttributes);
  ippDelete(cupsDoRequest(http, request, "/"));
  httpClose(http);
}

void BM_StartUpToListening(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  // The scheduler has only just started (with a kept directory it still loads its queues): it
  // answers once, as a scheduler that has been running would, before the service starts.
  ReadAllPrinters();
  system.WaitUntilQuiet();
  for (auto _ : state) {
    Service& service = Uncached();
    if (!service.Error().empty()) {
      state.SkipWithError(service.Error().c_str());
      return;
    }
    state.SetIterationTime(service.StartSeconds());
  }
  state.counters["queues"] = g_queues;
  state.counters["queues_added_s"] = system.AddSeconds();
}
BENCHMARK(BM_StartUpToListening)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_Baseline_CupsGetPrintersDirect(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  for (auto _ : state) ReadAllPrinters();
}
BENCHMARK(BM_Baseline_CupsGetPrintersDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<PrinterListRecord> ListRecords() {
  std::vector<PrinterListRecord> records;
  for (int i = 0; i < g_queues; ++i) {
    records.push_back(PrinterListRecord{QueueName(i), "Printer", HasPpd(i) ? "Scale Laser" : "Local Raw Printer", i + 1,
                                        true});
  }
  return records;
}

void BM_ListReplyBuiltInProcess(benchmark::State& state) {
  const std::vector<PrinterListRecord> records = ListRecords();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildPrinterIdList(records, QueueName(0), TRUE));
  }
  state.counters["printers"] = g_queues;
}
BENCHMARK(BM_ListReplyBuiltInProcess)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ListReplyCopied(benchmark::State& state) {
  const std::vector<BYTE> reply = BuildPrinterIdList(ListRecords(), QueueName(0), TRUE);
  for (auto _ : state) {
    std::vector<BYTE> copy(reply);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_Baseline_ListReplyCopied)->Unit(benchmark::kMicrosecond);

void BM_ListReplyOverLoopback(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  Service& service = Uncached();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Client client(service.Port());
    if (client.Command(-1, 14, 0) != 1) {
      state.SkipWithError("the list command failed");
      return;
    }
    bytes = client.Sized().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListReplyOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain TCP exchange of the same sizes: connect, one byte back, a 36-byte request, the reply.
void BM_Baseline_TcpExchangeSameSizes(benchmark::State& state) {
  const std::size_t size = BuildPrinterIdList(ListRecords(), QueueName(0), TRUE).size() + 5;
  unsigned port = 0;
  const int listener = qvbench::LoopbackListener(port);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    const std::string reply(size, 'x');
    while (!stop) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      char request[36];
      if (write(fd, "\0", 1) == 1 && recv(fd, request, sizeof request, MSG_WAITALL) == sizeof request) {
        if (write(fd, reply.data(), reply.size()) < 0) {
        }
      }
      close(fd);
    }
  });
  for (auto _ : state) {
    Client client(port);
    client.Send(std::string(36, 'h'));
    benchmark::DoNotOptimize(client.Read(size));
  }
  stop = true;
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
}
BENCHMARK(BM_Baseline_TcpExchangeSameSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusCommand(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  Service& service = Uncached();
  const int id = service.Ids()[QueueName(0)];
  long requests = 0;
  for (auto _ : state) {
    const long before = system.Requests();
    Client client(service.Port());
    if (client.Command(id, 20, 0) != 1 || client.Read(14).size() != 14) {
      state.SkipWithError("the status command failed");
      return;
    }
    requests += system.Requests() - before;
  }
  state.counters["cups_requests_per_status"] = static_cast<double>(requests) / state.iterations();
}
BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_StatusDirect(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  http_t* http = DirectConnection();
  for (auto _ : state) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + QueueName(0);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    static const char* const kAttributes[] = {"printer-state", "printer-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
    ippDelete(cupsDoRequest(http, request, "/"));
  }
  httpClose(http);
}
BENCHMARK(BM_Baseline_StatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Command 17 for every PPD queue once, each the first request for its printer.
void BM_PropertiesFirstRequest(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  Service& service = Uncached();
  const std::map<std::string, int> ids = service.Ids();
  int next = 0;
  long requests = 0;
  for (auto _ : state) {
    while (next < g_queues && !HasPpd(next)) ++next;
    if (next >= g_queues) {
      state.SkipWithError("more iterations than PPD queues");
      return;
    }
    const auto id = ids.find(QueueName(next++));
    const long before = system.Requests();
    Client client(service.Port());
    if (id == ids.end() || client.Command(id->second, 17, 0x3FE) != 1 || client.Sized().size() <= 36) {
      state.SkipWithError("the property request failed");
      return;
    }
    requests += system.Requests() - before;
  }
  state.counters["cups_requests_per_entry"] = static_cast<double>(requests) / state.iterations();
}

void BM_PropertiesCached(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  Service& service = Cached();
  // The service fills its cache when it starts: the figures are taken once that is through.
  system.WaitUntilQuiet();
  const int id = service.Ids()[QueueName(0)];
  {
    Client warm(service.Port());
    warm.Command(id, 17, 0x3FE);
    warm.Sized();
  }
  long requests = 0;
  for (auto _ : state) {
    const long before = system.Requests();
    Client client(service.Port());
    if (client.Command(id, 17, 0x3FE) != 1 || client.Sized().size() <= 36) {
      state.SkipWithError("the property request failed");
      return;
    }
    requests += system.Requests() - before;
  }
  state.counters["cups_requests_per_entry"] = static_cast<double>(requests) / state.iterations();
}

void BM_Baseline_PropertiesReadDirect(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  http_t* http = DirectConnection();
  for (auto _ : state) {
    if (!ReadDirect(http, QueueName(0), true)) {
      state.SkipWithError("the direct read failed");
      break;
    }
  }
  httpClose(http);
}

// Every queue's entry gathered as the cache gathers them, with its number of workers.
void BM_CacheFillAllQueues(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  const long before = system.Requests();
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < CCacheController::kDefaultMaxWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < g_queues;) {
          CPrinterProperty property;
          PropsRequest full = PropsRequest::Full();
          if (!property.RequestProperties(QueueName(i), FALSE, &full)) ++failed;
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }
  if (failed > 0) state.SkipWithError("some entries could not be gathered");
  state.counters["entries"] = g_queues;
  state.counters["cups_requests_per_entry"] =
      static_cast<double>(system.Requests() - before) / (static_cast<double>(g_queues) * state.iterations());
}

void BM_Baseline_CacheFillReadDirect(benchmark::State& state) {
  REQUIRE_SYSTEM(state);
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < CCacheController::kDefaultMaxWorkers; ++w) {
      workers.emplace_back([&] {
        http_t* http = DirectConnection();
        for (int i; (i = next++) < g_queues;) ReadDirect(http, QueueName(i), HasPpd(i));
        httpClose(http);
      });
    }
    for (std::thread& t : workers) t.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--queues=", 9) == 0) {
      g_queues = std::max(10, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--cups-dir=", 11) == 0) {
      g_cupsDir = argv[i] + 11;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Each first request and the fill run once per queue they cover.
  benchmark::RegisterBenchmark("BM_PropertiesFirstRequest", BM_PropertiesFirstRequest)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations((g_queues + 9) / 10);
  benchmark::RegisterBenchmark("BM_PropertiesCached", BM_PropertiesCached)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Baseline_PropertiesReadDirect", BM_Baseline_PropertiesReadDirect)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CacheFillAllQueues", BM_CacheFillAllQueues)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_Baseline_CacheFillReadDirect", BM_Baseline_CacheFillReadDirect)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
