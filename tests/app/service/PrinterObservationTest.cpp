// The running service program follows the print system: printers added to and deleted from the
// private scheduler reach its list (commands 14 and 19) after the quiet period, under stable IDs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system/ProcessNotifier.h"
#include "printers/list/ConfigChangeNotifier.h"
#include "support/LoopTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

struct Listed {
  int id = 0;
  std::string driver;
};

class PrinterObservationTest : public qvtest::ServiceTest {
 protected:
  static std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

  void StartObserved() {
    SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
    EnableDebugLog();
    ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  }

  // The service's printer list (command 14), by name.
  std::map<std::string, Listed> List() {
    const auto out = dir / "list.txt";
    fs::remove(out);  // the output is appended to
    std::map<std::string, Listed> printers;
    if (RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "list", "--wide"}, out) != 0)
      return printers;
    std::istringstream lines(ReadWholeFile(out));
    std::string line;
    std::getline(lines, line);  // "N printers, current M"
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id, cls, name, driver;
      std::getline(fields, id, '\t');
      std::getline(fields, cls, '\t');
      std::getline(fields, name, '\t');
      std::getline(fields, driver, '\t');
      printers[name] = Listed{std::stoi(id), driver};
    }
    return printers;
  }

  unsigned Revision() {
    const auto out = dir / "rev.txt";
    fs::remove(out);
    if (RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "revision"}, out) != 0) return 0;
    return static_cast<unsigned>(std::stoul(ReadWholeFile(out).substr(9)));
  }

  // Waits (at most 30 s: the quiet period is 6 s) until the list satisfies `done`.
  std::map<std::string, Listed> WaitForList(const std::function<bool(const std::map<std::string, Listed>&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::map<std::string, Listed> printers;
    while (std::chrono::steady_clock::now() < end) {
      printers = List();
      if (done(printers)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return printers;
  }
  // Waits (at most 20 s) until the debug log holds `text`.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (DebugLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  static bool Has(const std::map<std::string, Listed>& list, const std::string& name) { return list.count(name) != 0; }
};

}  // namespace

// Added: a new ID and a higher revision; deleted: gone; added again with "CachePrinterIDs": its old
// ID. The printer that stays keeps its ID throughout.
TEST_F(PrinterObservationTest, AddedDeletedAndReaddedPrintersFollowTheScheduler) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Stays"));
  SetValue("CachePrinterIDs", "REG_DWORD", "1");
  StartObserved();
  const auto before = List();
  ASSERT_TRUE(Has(before, "OB_Stays")) << ReadWholeFile(dir / "list.txt");
  const int staysId = before.at("OB_Stays").id;
  const unsigned revision = Revision();

  ASSERT_TRUE(cups->AddPrinter("OB_New"));
  auto added = WaitForList([](const auto& l) { return Has(l, "OB_New"); });
  ASSERT_TRUE(Has(added, "OB_New")) << DebugLog();
  const int newId = added.at("OB_New").id;
  EXPECT_NE(newId, staysId);
  EXPECT_EQ(added.at("OB_Stays").id, staysId);
  EXPECT_GT(Revision(), revision);

  ASSERT_TRUE(cups->RemovePrinter("OB_New"));
  auto removed = WaitForList([](const auto& l) { return !Has(l, "OB_New"); });
  EXPECT_FALSE(Has(removed, "OB_New")) << DebugLog();
  EXPECT_EQ(removed.at("OB_Stays").id, staysId);

  ASSERT_TRUE(cups->AddPrinter("OB_Other"));  // takes the lowest free ID, not OB_New's stored one
  ASSERT_TRUE(cups->AddPrinter("OB_New"));
  auto readded = WaitForList([](const auto& l) { return Has(l, "OB_New") && Has(l, "OB_Other"); });
  ASSERT_TRUE(Has(readded, "OB_New")) << DebugLog();
  EXPECT_EQ(readded.at("OB_New").id, newId);
  EXPECT_NE(readded.at("OB_Other").id, newId);
  EXPECT_EQ(readded.at("OB_Stays").id, staysId);
}

// A queue deleted and another added within one quiet period reach the list as one report.
TEST_F(PrinterObservationTest, DeleteAndAddInOnePeriodIsOneReport) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Old"));
  ASSERT_TRUE(cups->AddPrinter("OB_Stays"));
  StartObserved();
  const int staysId = List().at("OB_Stays").id;
  // The service subscribes on its first poll; what comes before is caught up by comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Both changes come about before the service looks again, however slowly the scheduler makes
  // them on a busy machine: the service is held meanwhile.
  ASSERT_EQ(kill(service, SIGSTOP), 0);
  const bool removed = cups->RemovePrinter("OB_Old");
  const bool added = cups->AddPrinter("OB_Fresh");
  ASSERT_EQ(kill(service, SIGCONT), 0);
  ASSERT_TRUE(removed && added);
  auto after = WaitForList([](const auto& l) { return Has(l, "OB_Fresh") && !Has(l, "OB_Old"); });
  EXPECT_TRUE(Has(after, "OB_Fresh")) << DebugLog();
  EXPECT_FALSE(Has(after, "OB_Old")) << ReadWholeFile(dir / "list.txt");
  EXPECT_EQ(after.at("OB_Stays").id, staysId);
  const std::string debug = DebugLog();
  EXPECT_NE(debug.find("PrinterAddedAndDeleted (Added printers: 1, Deleted printers: 1)"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("PrinterAdded (Number"), std::string::npos) << debug;
}

// A new PPD arrives as a change of the printer: its driver is read again, and a driver on
// "BlockProperties" marks it blocked (command 17 then gets the empty entry).
TEST_F(PrinterObservationTest, NewPpdChangesTheDriverAndTheBlockedState) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Ppd", Ppd("qvtest-color.ppd")));
  SetValue("BlockProperties", "REG_MULTI_SZ", "Generic Mono Printer");
  StartObserved();
  const std::string colorDriver = List().at("OB_Ppd").driver;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(cups->AddPrinter("OB_Ppd", Ppd("qvtest-mono.ppd")));
  auto after = WaitForList([](const auto& l) { return Has(l, "OB_Ppd") && l.at("OB_Ppd").driver == "Generic Mono Printer"; });
  ASSERT_EQ(after.at("OB_Ppd").driver, "Generic Mono Printer") << colorDriver << "\n" << DebugLog();
  const std::string debug = DebugLog();
  EXPECT_NE(debug.find("Detected changed driver for printer 'OB_Ppd': new driver 'Generic Mono Printer'"),
            std::string::npos) << debug;
  // The blocked printer's property entry is the empty one.
  const int fd = qvtest::ConnectLoopback(port, 5);
  ASSERT_GE(fd, 0);
  std::string received = qvtest::ReceiveAtLeast(fd, 1);
  const std::string header = qvtest::CommandHeader(std::to_string(after.at("OB_Ppd").id).c_str(), 17, 0, 0x3FE);
  send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  received = qvtest::ReceiveAtLeast(fd, 2 + 40, received);
  close(fd);
  EXPECT_EQ(received.size(), 2u + 36u);
}

// Forty printers added at once: each is listed once, under a distinct new ID.
TEST_F(PrinterObservationTest, FortyPrintersAddedAtOnceGetDistinctIds) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Base"));
  StartObserved();
  const auto before = List();
  const int baseId = before.at("OB_Base").id;
  // Printers other tests of this process left in the scheduler are listed too.
  const std::size_t expected = before.size() + 40;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(cups->AddPrinter("OB_Load" + std::to_string(i)));
  auto after = WaitForList([expected](const auto& l) { return l.size() >= expected; });
  ASSERT_EQ(after.size(), expected) << DebugLog();
  std::set<int> ids;
  for (const auto& [name, printer] : after) ids.insert(printer.id);
  EXPECT_EQ(ids.size(), expected);
  EXPECT_EQ(after.at("OB_Base").id, baseId);
}

// A new default destination (lpadmin -d) and new options of a printer (lpoptions -p X -o ...)
// reach the list: the default's change with the old and the new name, the options as a change of
// that printer's preferences, whose properties are then gathered again.
TEST_F(PrinterObservationTest, DefaultDestinationAndOptionsAreFollowed) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_First"));
  ASSERT_TRUE(cups->AddPrinter("OB_Second"));
  ASSERT_TRUE(cups->SetDefault("OB_First"));
  SetValue("CachePrinterProperties", "REG_DWORD", "1");
  StartObserved();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const unsigned revision = Revision();
  ASSERT_TRUE(WaitForLog("Worker for printer 'OB_First'")) << DebugLog();

  ASSERT_TRUE(cups->SetDefault("OB_Second"));
  EXPECT_TRUE(WaitForLog("DefaultPrinterChanged Old='OB_First' New='OB_Second'")) << DebugLog();
  // The servers learn of the change from the list's revision.
  EXPECT_GT(Revision(), revision);

  const int workers = CountLogLines("Worker for printer 'OB_First'");
  ASSERT_EQ(RunAndWait({"/bin/sh", "-c", "lpoptions -p OB_First -o media=A4"}, dir / "lpoptions.txt"), 0)
      << ReadWholeFile(dir / "lpoptions.txt");
  EXPECT_TRUE(WaitForLog("PrinterPreferenceChanged for printer 'OB_First'")) << DebugLog();
  // The printer's cached properties are gathered again by a new worker.
  for (int i = 0; i < 100 && CountLogLines("Worker for printer 'OB_First'") == workers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(CountLogLines("Worker for printer 'OB_First'"), workers) << DebugLog();
}

// Another process of the same user that saved its printer list makes this one read its
// configuration and list again; this one's own saves do not.
TEST_F(PrinterObservationTest, OtherProcessesSaveMakesItReload) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Reload"));
  StartObserved();
  platform::ProcessNotifier other;
  int heard = 0;
  ASSERT_TRUE(other.Create(CConfigChangeNotifier::kClassName, [&](UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_CONFIG_CHANGED && wParam == kConfigChangedParam) ++heard;
  })) << other.Error();

  // The service's own save (a printer added) goes to the other process, not to itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(cups->AddPrinter("OB_Reload2"));
  EXPECT_TRUE(looptest::PumpUntil([&] { return heard == 1; }, 30000)) << DebugLog();
  EXPECT_EQ(DebugLog().find("Received configuration changed event"), std::string::npos);

  EXPECT_EQ(other.Broadcast(WM_CONFIG_CHANGED, kConfigChangedParam, 0), 1);
  EXPECT_TRUE(WaitForLog("Received configuration changed event -> reinitializing client config")) << DebugLog();
}

// Two client processes of one user: the one that follows the print system saves its list with a
// broadcast when a printer comes; the other (which does not follow it, and has a store of its
// own here, so that only the message can tell it) reads its configuration and its list again and
// then lists the printer. The sender does not react to its own broadcast.
TEST_F(PrinterObservationTest, SaveWithBroadcastMakesTheOtherProcessReload) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Pair"));
  const std::string store = getenv("QV_REGISTRY_DIR");
  const fs::path otherStore = dir / "other-store";
  fs::create_directories(otherStore);
  setenv("QV_REGISTRY_DIR", otherStore.c_str(), 1);
  const unsigned otherPort = looptest::FreeLoopbackPort();
  SetValue("Port", "REG_DWORD", std::to_string(otherPort));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  SetValue("WatchPrinters", "REG_DWORD", "0");
  SetValue("DebugLevel", "REG_DWORD", "7");
  SetValue("DebugFile", "REG_SZ", (dir / "other.log").string());
  const pid_t other = Spawn({qvtest::BinDir() + "qvn32svc"}, dir / "other-output.txt");
  setenv("QV_REGISTRY_DIR", store.c_str(), 1);
  ASSERT_GT(other, 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ender{other};
  const auto otherList = [&] {
    fs::remove(dir / "other-list.txt");
    RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(otherPort), "list"}, dir / "other-list.txt");
    return ReadWholeFile(dir / "other-list.txt");
  };
  for (int i = 0; i < 400 && otherList().find("OB_Pair") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StartObserved();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  ASSERT_TRUE(cups->AddPrinter("OB_Pair2"));
  const auto otherLog = [&] {
    const std::string raw = ReadWholeFile(dir / "other.log");
    return raw.size() < 2 ? std::string() : platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
  };
  bool reloaded = false;
  for (int i = 0; i < 150 && !reloaded; ++i) {
    reloaded = otherLog().find("Received configuration changed event -> reinitializing client config") !=
               std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(reloaded) << otherLog();
  EXPECT_NE(otherList().find("OB_Pair2"), std::string::npos) << otherLog();
  EXPECT_TRUE(Has(List(), "OB_Pair2"));
  EXPECT_EQ(DebugLog().find("Received configuration changed event"), std::string::npos);
}

// The scheduler restarted: a printer that went while it was down (no event tells of it) leaves
// the list once the scheduler is back; the printer that stays keeps its ID.
TEST_F(PrinterObservationTest, SchedulerRestartIsCaughtUp) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("OB_Stay"));
  ASSERT_TRUE(cups->AddPrinter("OB_Gone"));
  StartObserved();
  const auto before = WaitForList([](const auto& l) { return Has(l, "OB_Stay") && Has(l, "OB_Gone"); });
  ASSERT_TRUE(Has(before, "OB_Gone"));
  // The comparison after the first subscription is over: what follows is the restart's.
  ASSERT_TRUE(WaitForLog("Found 0 new printers...")) << DebugLog();

  ASSERT_TRUE(cups->Halt());
  // OB_Gone leaves the scheduler's configuration while it is down.
  std::string conf = ReadWholeFile(cups->PrintersConf());
  const size_t start = conf.find("<Printer OB_Gone>");
  const size_t end = conf.find("</Printer>", start);
  ASSERT_NE(end, std::string::npos) << conf;
  conf.erase(start, end + std::strlen("</Printer>") - start);
  std::ofstream(cups->PrintersConf(), std::ios::trunc) << conf;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the service finds it gone
  ASSERT_TRUE(cups->Resume());

  const auto after = WaitForList([](const auto& l) { return !Has(l, "OB_Gone"); });
  EXPECT_FALSE(Has(after, "OB_Gone")) << DebugLog();
  ASSERT_TRUE(Has(after, "OB_Stay"));
  EXPECT_EQ(after.at("OB_Stay").id, before.at("OB_Stay").id);
}
