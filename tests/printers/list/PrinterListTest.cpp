#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "foundation/archive/Archive.h"
#include "foundation/log/DebugLog.h"
#include "printers/list/PrinterArchive.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterListArchive.h"
#include "support/LogCaptureTestSupport.h"
#include "support/MemoryArchiveTestSupport.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/PrinterListConfigTestSupport.h"
#include "support/StoreDamageTestSupport.h"

namespace {

// The list with the seams the later components fill: a driver block list, a start of the
// observation that can fail, and a count of the broadcasts to other client processes.
class CTestList : public CPrinterList {
 public:
  CTestList(platform::Spooler& spooler, CPrinterListConfig* config) : CPrinterList(spooler, config) {}
  std::set<std::string> blockedDrivers;
  bool failStart = false;
  // The list's own observers and caches are started instead of nothing.
  bool observe = false;
  int broadcasts = 0;
  // Runs where the list waits for its cache workers.
  std::function<void()> onWaitForWorkers;

 protected:
  void IsBlocked(CPrinterInfo& record) override {
    record.m_bBlocked = blockedDrivers.count(record.m_strDriver) ? TRUE : FALSE;
  }
  BOOL StartCachingAndObservation(BOOL keepCacheRunning) override {
    if (observe) return CPrinterList::StartCachingAndObservation(keepCacheRunning);
    return failStart ? FALSE : TRUE;
  }
  void BroadcastConfigChange() override { ++broadcasts; }
  void WaitForPendingWorkers() override {
    if (onWaitForWorkers) onWaitForWorkers();
    CPrinterList::WaitForPendingWorkers();
  }
};

class PrinterListTest : public PrinterStoreTest {
 protected:
  // Every listed printer as ID -> name.
  static std::map<int, std::string> Listed(CPrinterList& list) {
    std::map<int, std::string> out;
    CPrinterListLock lock(list);
    for (const auto& [id, record] : lock.Printers()) out[id] = record->m_strName;
    return out;
  }
  // Stored entries as ID -> name.
  static std::map<int, std::string> Stored() {
    std::map<int, std::string> out;
    CPrinterSettingIter store;
    CPrinterInfo e;
    if (store.Init()) {
      for (BOOL more = store.First(&e); more; more = store.Next(&e)) out[e.m_nID] = e.m_strName;
    }
    return out;
  }
  // A reader of the list on another thread gets through at once: this thread does not hold the
  // list lock. When it does, the reader is left waiting for it and false comes back.
  static bool ReaderGetsThrough(CPrinterList& list) {
    auto read = std::make_shared<std::promise<void>>();
    std::future<void> done = read->get_future();
    std::thread([&list, read] {
      { CPrinterListLock lock(list); }
      read->set_value();  // the list is not touched after this
    }).detach();
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  // Seen from another thread: neither the configuration lock nor the list lock is held, and
  // `meanwhile` (run there when both are free) succeeds.
  bool LocksAreFree(CTestList& list, const std::function<bool()>& meanwhile = [] { return true; }) {
    bool free = false;
    std::thread probe([&] {
      const bool configFree = m_config.TryLock();
      if (configFree) m_config.Unlock();
      free = configFree && ReaderGetsThrough(list) && meanwhile();
    });
    probe.join();
    return free;
  }
  std::unique_ptr<CTestList> Start(const char* defaultPrinter = nullptr) {
    auto list = std::make_unique<CTestList>(m_spooler, &m_config);
    EXPECT_TRUE(list->Initialize(defaultPrinter, TRUE));
    return list;
  }

  CTestConfig m_config;
};

}  // namespace

// A stored entry that cannot be read (its value lies on a damaged page of the store) is skipped
// with a log line: the entries behind it are read, keep their IDs and stay stored.
TEST_F(PrinterListTest, ADamagedStoredEntryIsSkippedAndTheOthersKeepTheirIds) {
  qvtest::LogCapture log(*m_registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING));
  PutString("PName_3", "Ink,1");
  PutString("PName_5", "Damaged" + std::string(6000, 'Z') + ",1");
  PutString("PName_7", "Laser,1");
  PutString("PType_7", "PCL5,DrvL");
  ASSERT_TRUE(qvtest::DamageValueData(m_registry->Dir() + "/machine.db", 'Z'));
  m_spooler.Add("Laser", "DrvL");
  m_spooler.Add("Ink");
  auto list = Start();
  const std::map<int, std::string> kept{{3, "Ink"}, {7, "Laser"}};
  EXPECT_EQ(Listed(*list), kept);
  CPrinterInfo laser;
  ASSERT_TRUE(list->GetPrinterInfo(7, &laser));
  EXPECT_EQ(laser.m_strClass, "PCL5");
  list.reset();
  EXPECT_EQ(Stored(), kept);
  const std::vector<std::string> lines = log.Texts();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("Skipping stored value") != std::string::npos; }),
            lines.end());
}

TEST_F(PrinterListTest, FirstStartAssignsIdsFromNewIdAndRestartKeepsThem) {
  m_config.values.newId = 100;
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  m_spooler.Add("Gamma");
  auto list = Start();
  const std::map<int, std::string> first = {{100, "Alpha"}, {101, "Beta"}, {102, "Gamma"}};
  EXPECT_EQ(Listed(*list), first);
  EXPECT_EQ(Stored(), first);
  EXPECT_EQ(list->GetSettingRevision(), 1);
  list.reset();

  // The spooler reports its printers in another order and has a new one: old IDs stay, the new
  // printer gets the next free ID.
  m_spooler.printers.clear();
  m_spooler.Add("Delta");
  m_spooler.Add("Gamma");
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  list = Start("Alpha");
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{100, "Alpha"}, {101, "Beta"}, {102, "Gamma"}, {103, "Delta"}}));
  // Stored 1, and the build found a new printer; the default printer is the configured one the
  // last run had too.
  EXPECT_EQ(list->GetSettingRevision(), 2);
}

// The revision counts changes of what the servers see: a start, a rebuild or a default printer
// that leaves the list as it was moves nothing, in memory or in the store; each change moves it
// once, and so does a start whose default printer is another than the last run's.
TEST_F(PrinterListTest, RevisionStaysWhileTheListDoes) {
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  auto list = Start("Alpha");
  ASSERT_EQ(list->GetSettingRevision(), 1);
  list.reset();
  const struct {
    const char* what;
    std::function<void(CTestList&)> change;
    int moves;
    // The default printer of the next start: the one the change left stays as it was.
    const char* next = "Alpha";
  } cases[] = {
      {"a restart", [](CTestList&) {}, 0},
      {"a rebuild", [](CTestList& l) { EXPECT_TRUE(l.Initialize(nullptr, FALSE)); }, 0},
      {"the same default printer", [](CTestList& l) { l.SetDefaultPrinter("Alpha"); }, 0},
      {"a rebuild with the default printer", [](CTestList& l) { EXPECT_TRUE(l.Initialize("Alpha", FALSE)); }, 0},
      {"another default printer", [](CTestList& l) { l.SetDefaultPrinter("Beta"); }, 1, "Beta"},
      {"the print system's default printer", [](CTestList& l) { l.SetDefaultPrinter(""); }, 1, ""},
      {"a printer added", [this](CTestList& l) {
         m_spooler.Add("Gamma");
         EXPECT_TRUE(l.Initialize(nullptr, FALSE));
       }, 1},
      {"a printer gone", [this](CTestList& l) {
         m_spooler.printers.pop_back();
         EXPECT_TRUE(l.Initialize(nullptr, FALSE));
       }, 1},
      {"a new driver", [this](CTestList& l) {
         m_spooler.printers.front().driver = "Other Driver";
         EXPECT_TRUE(l.Initialize(nullptr, FALSE));
       }, 1},
      {"a printer disabled", [](CTestList& l) { l.EnableAllPrinters(FALSE); }, 1},
      {"two printers changed under one hold, then saved", [](CTestList& l) {
         {
           CPrinterList::RevisionHold hold(l);
           l.SetPrinterInfo(1, "Alpha", TRUE, "PCL5", nullptr);
           l.SetPrinterInfo(2, "Beta", TRUE, "PCL6", nullptr);
           l.SetDefaultPrinter("Beta");
         }
         EXPECT_TRUE(l.Save());
       }, 1, "Beta"},
      {"a change undone under one hold", [](CTestList& l) {
         CPrinterList::RevisionHold hold(l);
         l.SetDefaultPrinter("Beta");
         l.SetDefaultPrinter("Alpha");
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto restarted = Start("Alpha");
    const int revision = restarted->GetSettingRevision();
    c.change(*restarted);
    EXPECT_EQ(restarted->GetSettingRevision(), revision + c.moves);
    EXPECT_EQ(GetRaw("PrinterRevision").bytes, Dword(static_cast<DWORD>(revision + c.moves)));
    restarted.reset();
    // The next start finds what this run stored: nothing more moves it.
    EXPECT_EQ(Start(c.next)->GetSettingRevision(), revision + c.moves);
  }
}

// What the servers see of the default printer is the printer it resolves to: the print system's
// default printer changed while no client ran moves the revision once at the next start.
TEST_F(PrinterListTest, ThePrintSystemsDefaultChangedWhileStoppedMovesTheRevisionOnce) {
  m_config.followDefault = &m_spooler;
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  m_spooler.defaultPrinter = "Alpha";
  const int revision = Start("")->GetSettingRevision();
  EXPECT_EQ(Start("")->GetSettingRevision(), revision);
  m_spooler.defaultPrinter = "Beta";
  EXPECT_EQ(Start("")->GetSettingRevision(), revision + 1);
  EXPECT_EQ(Start("")->GetSettingRevision(), revision + 1);
  // While the client runs, the observer's report moves it; one that changes nothing does not.
  auto list = Start("");
  list->DefaultPrinterChanged("Beta", "Alpha");
  EXPECT_EQ(list->GetSettingRevision(), revision + 2);
  list->DefaultPrinterChanged("Alpha", "Alpha");
  EXPECT_EQ(list->GetSettingRevision(), revision + 2);
}

// Client processes of one store share its revisions: a list that another process counted
// already takes its number over (one change, one move, whoever reads it), and lists that differ
// never get one number, each change taking the next past the stored one.
TEST_F(PrinterListTest, ProcessesOnOneStoreCountEachListOnceUnderItsOwnNumber) {
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  auto one = Start("Alpha");
  auto other = Start("Alpha");
  const int revision = one->GetSettingRevision();
  ASSERT_EQ(other->GetSettingRevision(), revision);
  one->EnableAllPrinters(FALSE);
  EXPECT_EQ(one->GetSettingRevision(), revision + 1);
  ASSERT_TRUE(other->Initialize(nullptr, FALSE));
  EXPECT_EQ(other->GetSettingRevision(), revision + 1);
  EXPECT_EQ(GetRaw("PrinterRevision").bytes, Dword(static_cast<DWORD>(revision + 1)));

  one->SetDefaultPrinter("Beta");
  other->SetPrinterInfo(1, "Alpha", FALSE, "PCL5", nullptr);
  EXPECT_EQ(one->GetSettingRevision(), revision + 2);
  EXPECT_EQ(other->GetSettingRevision(), revision + 3);
  EXPECT_EQ(GetRaw("PrinterRevision").bytes, Dword(static_cast<DWORD>(revision + 3)));
}

// A save of a process whose list is older than the stored one (another process saved since it
// read) keeps what the other one changed, a printer it removed included, and lays its own
// changes on top; the process is asked to read the list again, after which it saves plainly.
TEST_F(PrinterListTest, ASaveKeepsWhatAnotherProcessStoredSinceThisOneRead) {
  m_spooler.Add("Alpha");
  m_spooler.Add("Beta");
  m_spooler.Add("Gamma");
  auto stale = Start();
  auto other = Start();
  int takeUps = 0;
  stale->SetStoreNewerHandler([&] { ++takeUps; });
  other->SetPrinterInfo(1, "Alpha", FALSE, nullptr, nullptr);
  ASSERT_TRUE(other->Save());
  m_spooler.Remove("Gamma");
  ASSERT_TRUE(other->Initialize(nullptr, FALSE));
  ASSERT_EQ(Stored(), (std::map<int, std::string>{{1, "Alpha"}, {2, "Beta"}}));

  stale->SetPrinterInfo(2, "Beta", FALSE, "PCL5", nullptr);
  ASSERT_TRUE(stale->Save());
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{1, "Alpha"}, {2, "Beta"}}));
  EXPECT_EQ(GetRaw("PName_1").bytes, Utf16Z("Alpha,0"));
  EXPECT_EQ(GetRaw("PName_2").bytes, Utf16Z("Beta,0"));
  EXPECT_EQ(GetRaw("PType_2").bytes, Utf16Z("PCL5,Generic"));
  EXPECT_EQ(takeUps, 1);

  ASSERT_TRUE(stale->Initialize(nullptr, FALSE));
  EXPECT_EQ(Listed(*stale), Stored());
  CPrinterInfo alpha;
  ASSERT_TRUE(stale->GetPrinterInfo(1, &alpha));
  EXPECT_FALSE(alpha.m_bEnabled);
  ASSERT_TRUE(stale->Save());
  EXPECT_EQ(takeUps, 1);
}

TEST_F(PrinterListTest, ReservedIdsAndStoredLowIds) {
  m_config.values.newId = 100;
  PutString("PName_5", "Old,1");
  m_spooler.Add("Old");
  m_spooler.Add("New");
  auto list = Start();
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{5, "Old"}, {100, "New"}}));
}

TEST_F(PrinterListTest, NewIdsNeverTakeAStoredId) {
  // "PName_2147483647" (no ID yet) comes before "PName_3" in any order of enumeration, and
  // "PName_05" repeats ID 5: both must wait until every stored ID is taken.
  m_config.values.newId = 3;
  PutString("PName_2147483647", "Unassigned,1");
  PutString("PName_3", "Three,1");
  PutString("PName_5", "Five,1");
  PutString("PName_05", "FiveAgain,1");
  for (const char* name : {"Unassigned", "Three", "Five", "FiveAgain", "Fresh"}) m_spooler.Add(name);
  auto list = Start();
  const auto listed = Listed(*list);
  EXPECT_EQ(listed.at(3), "Three");
  EXPECT_EQ(listed.size(), 5u);
  const std::string atFive = listed.at(5);
  EXPECT_TRUE(atFive == "Five" || atFive == "FiveAgain");
  std::set<int> ids;
  for (const auto& [id, name] : listed) ids.insert(id);
  EXPECT_EQ(ids, (std::set<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(Stored(), listed);  // the new IDs are what is written back
}

TEST_F(PrinterListTest, CachePrinterIdsGivesARemovedPrinterItsIdBack) {
  m_config.values.cachePrinterIds = TRUE;
  m_spooler.Add("A");
  m_spooler.Add("B");
  auto list = Start();
  ASSERT_EQ(Listed(*list), (std::map<int, std::string>{{1, "A"}, {2, "B"}}));
  list.reset();

  m_spooler.Remove("A");
  m_spooler.Add("C");
  list = Start();
  // A's stored ID 1 is neither reused for C nor dropped from the store.
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{2, "B"}, {3, "C"}}));
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{1, "A"}, {2, "B"}, {3, "C"}}));
  list.reset();

  m_spooler.Add("A");
  list = Start();
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{1, "A"}, {2, "B"}, {3, "C"}}));
  // At run time too: an added printer takes its cached ID, a new one skips every stored ID.
  BOOL found = FALSE;
  {
    CPrinterListLock lock(*list);
    PutString("PName_4", "Elsewhere,1");
    EXPECT_EQ(list->GetNewPrinterId("Nobody", &found), 5);
    EXPECT_FALSE(found);
  }
}

TEST_F(PrinterListTest, WithoutCachePrinterIdsAGonePrinterLeavesTheStore) {
  m_spooler.Add("A");
  m_spooler.Add("B");
  Start().reset();
  m_spooler.Remove("A");
  auto list = Start();
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{2, "B"}}));
  m_spooler.Add("A");
  list = Start();
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{1, "A"}, {2, "B"}}));
}

TEST_F(PrinterListTest, UnreachablePrintSystemNeverCostsTheStoredIds) {
  m_spooler.Add("A");
  m_spooler.Add("B");
  Start().reset();
  const auto before = Stored();
  ASSERT_EQ(before.size(), 2u);

  m_spooler.reachable = false;
  auto list = std::make_unique<CTestList>(m_spooler, &m_config);
  list->Initialize(nullptr, TRUE);
  EXPECT_EQ(Stored(), before);
  list.reset();

  m_spooler.reachable = true;
  list = Start();
  EXPECT_EQ(Listed(*list), before);
}

TEST_F(PrinterListTest, FreeIdSearchBeyondTheInitialSet) {
  m_config.values.cachePrinterIds = TRUE;
  // IDs 1..2000 used by listed printers would take 2000 printers; stored IDs of absent printers
  // at and beyond the set's end show the same rule: the new ID lies past all of them.
  PutString("PName_2001", "Gone1,1");
  PutString("PName_2002", "Gone2,1");
  m_config.values.newId = 2001;
  m_spooler.Add("New");
  auto list = Start();
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{2003, "New"}}));
}

TEST_F(PrinterListTest, RevisionMovesAndWrapsPastAllOnes) {
  const struct {
    DWORD stored;
    int afterInit;
    int afterDefault;
  } cases[] = {{0, 1, 2}, {0xFFFFFFFEu, -1, 2}, {0xFFFFFFFFu, 2, 3}};
  for (const auto& c : cases) {
    SetUp();
    PutDword("PrinterRevision", c.stored);
    // A printer the store does not hold yet: the build changes the list.
    m_spooler.printers.clear();
    m_spooler.Add("Wrap");
    CTestList list(m_spooler, &m_config);
    ASSERT_TRUE(list.Initialize(nullptr, TRUE));
    EXPECT_EQ(list.GetSettingRevision(), c.afterInit) << c.stored;
    list.SetDefaultPrinter("X");
    EXPECT_EQ(list.GetSettingRevision(), c.afterDefault) << c.stored;
    EXPECT_EQ(GetRaw("PrinterRevision").bytes, Dword(static_cast<DWORD>(c.afterDefault)));
  }
}

TEST_F(PrinterListTest, LookupsByIdAndName) {
  m_spooler.Add("Laser", "LaserDrv");
  m_spooler.Add("\\\\srv\\Queue");
  auto list = Start();
  CPrinterInfo info;
  ASSERT_TRUE(list->GetPrinterInfo(1u, &info));
  EXPECT_EQ(info.m_strName, "Laser");
  EXPECT_EQ(info.m_strDriver, "LaserDrv");
  EXPECT_TRUE(list->GetPrinterInfo("\\\\srv\\Queue", &info));
  EXPECT_EQ(info.m_nID, 2);
  EXPECT_FALSE(list->GetPrinterInfo("laser", &info));  // names are exact
  EXPECT_FALSE(list->GetPrinterInfo(static_cast<const char*>(nullptr), &info));
  for (UINT id : {0u, 3u, 0xFFFFFFFFu, 0x80000000u}) EXPECT_FALSE(list->GetPrinterInfo(id, &info)) << id;
  EXPECT_FALSE(list->GetPrinterInfo(1u, nullptr));

  const struct {
    const char* a;
    const char* b;
    BOOL equal;
  } names[] = {
      {"\\\\SRV\\Printer", "\\\\srv\\Printer", TRUE},   {"\\\\srv\\printer", "\\\\srv\\Printer", FALSE},
      {"\\\\srv\\Printer", "Printer", FALSE},           {"Printer", "Printer", TRUE},
      {"printer", "Printer", FALSE},                    {"\\\\SRV", "\\\\srv", FALSE},
      {"\\\\srv", "\\\\srv", TRUE},                     {"\\\\ab\\c", "\\\\abc\\", FALSE},
      {nullptr, "x", FALSE},
  };
  for (const auto& n : names) {
    EXPECT_EQ(CPrinterList::ComparePrinterNames(n.a, n.b), n.equal) << (n.a ? n.a : "null") << " / " << n.b;
  }
}

// The default printer's ID; when there is none, the log line says why and names the printer
// that is not listed and where it was chosen.
TEST_F(PrinterListTest, DefaultPrinterId) {
  qvtest::LogCapture log(*m_registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING));
  const auto lastLine = [&log] {
    const std::vector<std::string> lines = log.Texts();
    return lines.empty() ? std::string() : lines.back();
  };
  m_spooler.Add("A");
  m_spooler.Add("B");
  auto list = Start();
  EXPECT_EQ(list->GetDefaultPrinterId(), 0);  // none configured
  EXPECT_NE(lastLine().find("Requesting default printer id failed: no default printer is selected."),
            std::string::npos)
      << lastLine();
  m_config.currentPrinter = "B";
  EXPECT_EQ(list->GetDefaultPrinterId(), 2);
  m_config.currentPrinter = "Missing";
  EXPECT_EQ(list->GetDefaultPrinterId(), 0);
  EXPECT_NE(lastLine().find("Requesting default printer id failed: \"SelectedPrinter\" names \"Missing\", which is "
                            "not among the client's printers"),
            std::string::npos)
      << lastLine();
  list->SetDefaultPrinter("A");  // the override wins
  EXPECT_EQ(list->GetDefaultPrinterId(), 1);
  std::string name;
  EXPECT_TRUE(list->GetDefaultPrinterName(name));
  EXPECT_EQ(name, "A");
  list->SetDefaultPrinter("Gone");  // chosen, then deleted from the print system
  EXPECT_EQ(list->GetDefaultPrinterId(), 0);
  EXPECT_NE(lastLine().find("\"SelectedPrinter\" names \"Gone\""), std::string::npos) << lastLine();
  list->SetDefaultPrinter("");
  m_config.followDefault = &m_spooler;
  m_spooler.defaultPrinter = "Elsewhere";
  EXPECT_EQ(list->GetDefaultPrinterId(), 0);
  EXPECT_NE(lastLine().find("Requesting default printer id failed: the print system's default printer \"Elsewhere\" "
                            "is not among the client's printers."),
            std::string::npos)
      << lastLine();
}

TEST_F(PrinterListTest, ConfigurationLockIsNeverTakenUnderTheListLock) {
  m_spooler.Add("A");
  auto list = Start();
  std::atomic<int> violations{0};
  m_config.onLock = [&] {
    if (!ReaderGetsThrough(*list)) ++violations;
  };
  m_config.currentPrinter = "A";
  EXPECT_EQ(list->GetDefaultPrinterId(), 1);
  list->SetDefaultPrinter("A");
  std::string name;
  list->GetDefaultPrinterName(name);
  EXPECT_TRUE(list->Initialize("A", FALSE));
  std::vector<CPrinterInfo> added, removed;
  list->ReloadPrinterList(added, removed);
  m_config.onLock = nullptr;
  EXPECT_EQ(violations.load(), 0);
}

// A rebuild that fails part way (no ID left for a second new printer past the highest start ID)
// shuts the list down and waits for its cache workers (up to seconds with a slow driver): neither
// the configuration lock nor the list lock is held meanwhile.
TEST_F(PrinterListTest, ReloadWaitsForCacheWorkersWithoutItsLocks) {
  m_spooler.Add("A");
  auto list = Start();
  int waits = 0;
  int lockedWaits = 0;
  list->onWaitForWorkers = [&] {
    ++waits;
    if (!LocksAreFree(*list)) ++lockedWaits;
  };
  m_config.values.newId = kMaxPrinterId;
  list->ReadParameters();
  m_spooler.Add("B");
  m_spooler.Add("C");
  std::vector<CPrinterInfo> added, removed;
  EXPECT_FALSE(list->ReloadPrinterList(added, removed));
  list->onWaitForWorkers = nullptr;
  EXPECT_GE(waits, 1);
  EXPECT_EQ(lockedWaits, 0);
  EXPECT_TRUE(Listed(*list).empty());
}

// A running list rebuilt while the print system does not answer (a reload, or the rebuild after
// another process's change broadcast): the printers stay listed under their IDs with their
// enabled states and classes, the revision and the stored entries stay, a save (the settings
// sheet's OK) stores them as they were, and the observers' reports are still taken. Once the
// print system answers, the rebuild lists the printers under the same IDs.
TEST_F(PrinterListTest, RebuildWithoutThePrintSystemKeepsTheRunningList) {
  const std::pair<const char*, std::function<BOOL(CPrinterList&)>> rebuilds[] = {
      {"reload",
       [](CPrinterList& list) {
         std::vector<CPrinterInfo> added, removed;
         return list.ReloadPrinterList(added, removed);
       }},
      {"initialize", [](CPrinterList& list) { return list.Initialize(nullptr, FALSE); }},
  };
  for (const auto& [name, rebuild] : rebuilds) {
    SCOPED_TRACE(name);
    SetUp();
    m_spooler.printers.clear();
    m_spooler.reachable = true;
    PutString("PName_7", "Laser,0");
    PutString("PType_7", "PCL5,DrvL");
    PutString("PName_3", "Ink,1");
    PutString("PType_3", ",DrvI");
    m_spooler.Add("Ink", "DrvI");
    m_spooler.Add("Laser", "DrvL");
    auto list = Start();
    const std::map<int, std::string> listed{{3, "Ink"}, {7, "Laser"}};
    ASSERT_EQ(Listed(*list), listed);
    std::map<std::string, std::string> stored;
    for (const std::string& value : PrinterValueNames()) stored[value] = GetRaw(value.c_str()).bytes;
    const int revision = list->GetSettingRevision();

    m_spooler.reachable = false;
    EXPECT_FALSE(rebuild(*list));
    EXPECT_EQ(Listed(*list), listed);
    CPrinterInfo laser;
    ASSERT_TRUE(list->GetPrinterInfo(7, &laser));
    EXPECT_FALSE(laser.m_bEnabled);
    EXPECT_EQ(laser.m_strClass, "PCL5");
    EXPECT_EQ(list->GetSettingRevision(), revision);
    EXPECT_TRUE(list->Save());
    std::map<std::string, std::string> after;
    for (const std::string& value : PrinterValueNames()) after[value] = GetRaw(value.c_str()).bytes;
    EXPECT_EQ(after, stored);

    m_spooler.reachable = true;
    m_spooler.Add("Fresh", "DrvF");
    list->PrinterAdded({NewPrinterEntry{"Fresh", "DrvF"}});
    const std::map<int, std::string> followed{{1, "Fresh"}, {3, "Ink"}, {7, "Laser"}};
    ASSERT_EQ(Listed(*list), followed);
    EXPECT_TRUE(rebuild(*list));
    EXPECT_EQ(Listed(*list), followed);
    ASSERT_TRUE(list->GetPrinterInfo(7, &laser));
    EXPECT_FALSE(laser.m_bEnabled);
    EXPECT_EQ(laser.m_strClass, "PCL5");
  }
}

TEST_F(PrinterListTest, FailingOptionalStartKeepsThePrinters) {
  m_spooler.Add("A");
  CTestList list(m_spooler, &m_config);
  list.failStart = true;
  EXPECT_TRUE(list.Initialize(nullptr, TRUE));
  EXPECT_EQ(Listed(list), (std::map<int, std::string>{{1, "A"}}));
}

TEST_F(PrinterListTest, IgnoreSystemPrintersListsTheStoreAsItIsAndWritesNothing) {
  m_config.values.setIdList = FALSE;
  PutString("PName_4", "Stored,1");
  PutDword("PrinterRevision", 7);
  m_spooler.Add("Spooler");
  auto list = Start();
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{4, "Stored"}}));
  EXPECT_EQ(GetRaw("PrinterRevision").bytes, Dword(7));
  EXPECT_EQ(PrinterValueNames(), (std::vector<std::string>{"PName_4"}));
}

TEST_F(PrinterListTest, PreviewPrinterIsVirtualAndNeverStored) {
  m_config.values.previewPrinterId = 2;
  m_spooler.Add("A");
  m_spooler.Add("B");
  auto list = Start();
  CPrinterInfo preview;
  ASSERT_TRUE(list->GetPrinterInfo(2u, &preview));
  EXPECT_EQ(preview.m_strName, CPrinterList::kPreviewPrinterName);
  EXPECT_EQ(preview.m_strClass, "$QVOG$");
  EXPECT_TRUE(preview.m_bVirtual && preview.m_bBlocked);
  EXPECT_EQ(Listed(*list), (std::map<int, std::string>{{1, "A"}, {2, "Client Preview"}, {3, "B"}}));
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{1, "A"}, {3, "B"}}));

  // A stored printer that holds the preview's ID keeps it; the preview moves.
  list.reset();
  PutString("PName_2", "B,1");
  PutString("PName_3", "Other,1");
  m_spooler.Add("Other");
  list = Start();
  const auto listed = Listed(*list);
  EXPECT_EQ(listed.at(2), "B");
  EXPECT_EQ(listed.at(4), "Client Preview");
  EXPECT_EQ(list->GetParameters().PreviewPrinterId, 4);
}

TEST_F(PrinterListTest, OutOfRangeSettingsAreRefused) {
  const struct {
    long long newId;
    long long preview;
    int wantStart;
    int wantPreview;
  } cases[] = {{-5, -1, 0, 0}, {5000000000LL, 5000000000LL, 1, 0}, {kMaxPrinterId + 1LL, 3, 1, 3}};
  for (const auto& c : cases) {
    m_config.values.newId = c.newId;
    m_config.values.previewPrinterId = c.preview;
    CTestList list(m_spooler, &m_config);
    EXPECT_EQ(list.GetParameters().PrinterStartId, c.wantStart);
    EXPECT_EQ(list.GetParameters().PreviewPrinterId, c.wantPreview);
  }
}

// Loads `count` printer records from the configuration archive's bytes as the configuration does:
// the list takes them once all of them were read.
bool Restore(CPrinterList& list, std::int32_t count, const std::string& bytes) {
  CArchive in(bytes);
  CPrinterListArchive printers(&list);
  printers.BeginLoad(count);
  for (std::int32_t i = 0; i < count; ++i) {
    if (!printers.LoadNext(in)) return false;
  }
  printers.Apply();
  return true;
}

TEST_F(PrinterListTest, ArchivedPrintersGetTheBuildRules) {
  m_config.values.previewPrinterId = 9;
  m_spooler.Add("Local");
  auto list = Start();
  list->blockedDrivers = {"BadDrv"};
  const int revision = list->GetSettingRevision();

  CPrinterInfo a;
  a.m_nID = 3;
  a.m_strName = "Remote A";
  a.m_strDriver = "BadDrv";
  a.m_bEnabled = TRUE;
  CPrinterInfo preview;
  preview.m_nID = 9;
  preview.m_strName = "Client Preview";
  preview.m_strClass = "$QVOG$";
  CArchive out;
  CPrinterArchive records(out);
  records.WriteObject(a);
  records.WriteObject(preview);
  ASSERT_TRUE(Restore(*list, 2, out.Bytes()));

  CPrinterInfo got;
  ASSERT_TRUE(list->GetPrinterInfo(3u, &got));
  EXPECT_TRUE(got.m_bBlocked);
  ASSERT_TRUE(list->GetPrinterInfo(9u, &got));
  EXPECT_TRUE(got.m_bVirtual && got.m_bBlocked);
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{3, "Remote A"}}));
  EXPECT_EQ(list->GetSettingRevision(), revision + 1);
  EXPECT_EQ(list->broadcasts, 1);
}

TEST_F(PrinterListTest, BadArchiveOfPrintersIsRefusedAsAWhole) {
  m_spooler.Add("Local");
  auto list = Start();
  const auto before = Listed(*list);
  const auto storedBefore = Stored();

  CPrinterInfo r;
  r.m_strName = "R";
  using Records = CPrinterArchive;
  const std::function<void(CArchive&, Records&)> streams[] = {
      [&](CArchive&, Records& a) { r.m_nID = 4; a.WriteObject(r); r.m_nID = 4; a.WriteObject(r); },  // duplicate ID
      [&](CArchive& o, Records& a) { r.m_nID = 4; a.WriteObject(r); o.WriteWord(0); },               // NULL record
      [&](CArchive&, Records& a) { r.m_nID = 4; a.WriteObject(r); r.m_nID = 0; a.WriteObject(r); },  // ID 0
      [&](CArchive&, Records& a) { r.m_nID = -1; a.WriteObject(r); r.m_nID = 5; a.WriteObject(r); }, // ID -1
      [&](CArchive& o, Records& a) {  // newer schema
        r.m_nID = 4;
        o.WriteNewObjectRef(CPrinterInfo::kClassName, CPrinterInfo::kSchema + 1);
        r.Serialize(a);
        r.m_nID = 5;
        a.WriteObject(r);
      },
      [&](CArchive&, Records& a) { r.m_nID = 4; a.WriteObject(r); },  // too short
  };
  for (const auto& write : streams) {
    CArchive out;
    Records records(out);
    write(out, records);
    EXPECT_FALSE(Restore(*list, 2, out.Bytes()));
    EXPECT_EQ(Listed(*list), before);
  }
  EXPECT_EQ(Stored(), storedBefore);
  EXPECT_EQ(list->broadcasts, 0);
}

TEST_F(PrinterListTest, ReloadReportsChangesOnlyWithoutAddRemoveDetection) {
  for (const BOOL watch : {TRUE, FALSE}) {
    SetUp();
    m_spooler.printers.clear();
    m_config.values.watchPrinters = watch;
    m_spooler.Add("A");
    m_spooler.Add("B");
    auto list = Start();
    m_spooler.Remove("A");
    m_spooler.Add("C");
    std::vector<CPrinterInfo> added, removed;
    list->ReloadPrinterList(added, removed);
    if (watch) {
      EXPECT_TRUE(added.empty());
      EXPECT_TRUE(removed.empty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].m_strName, "C");
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].m_strName, "A");
    }
  }
}

TEST_F(PrinterListTest, ClearCachedPrinterIdsRemovesOnlyGonePrinters) {
  PutString("PName_1", "Present,1");
  PutString("PName_2", "GoneOld,1");
  PutDword("PUsed_2", 100);
  PutString("PName_3", "GoneNew,1");
  PutDword("PUsed_3", 300);
  for (const char* type : {"PType_1", "PType_2", "PType_3"}) PutString(type, ",");
  m_spooler.Add("present");  // the spooler compares names without case
  EXPECT_EQ(CPrinterList::ClearCachedPrinterIDs(m_spooler, 200), CPrinterList::CacheClearing::Cleared);
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{1, "Present"}, {3, "GoneNew"}}));
  EXPECT_EQ(CPrinterList::ClearCachedPrinterIDs(m_spooler, 0), CPrinterList::CacheClearing::Cleared);
  EXPECT_EQ(Stored(), (std::map<int, std::string>{{1, "Present"}}));
}

// The observers' reports as the list takes them: what is listed afterwards, by how much the
// revision moves and how often the other client processes are told. Add and delete reports
// always restart and save, also when they change nothing; the revision moves only for a change.
TEST_F(PrinterListTest, ObserverReportsChangeTheListAsTable) {
  struct Case {
    const char* what;
    std::function<void(CTestList&)> report;
    std::map<int, std::string> listed;
    int revisions;
    int broadcasts;
  };
  const Case cases[] = {
      {"deleted twice", [](CTestList& l) { l.PrinterDeleted({{1, "A"}}); l.PrinterDeleted({{1, "A"}}); },
       {{2, "B"}}, 1, 2},
      {"deleted under another name", [](CTestList& l) { l.PrinterDeleted({{1, "X"}}); }, {{1, "A"}, {2, "B"}}, 0, 1},
      {"nothing deleted", [](CTestList& l) { l.PrinterDeleted({}); }, {{1, "A"}, {2, "B"}}, 0, 0},
      {"added while listed", [](CTestList& l) { l.PrinterAdded({{"A", "Generic"}}); }, {{1, "A"}, {2, "B"}}, 0, 1},
      {"added and deleted", [](CTestList& l) { l.PrinterAddedAndDeleted({{"C", "Generic"}}, {{2, "B"}}); },
       {{1, "A"}, {3, "C"}}, 1, 1},
      {"changed, unknown ID", [](CTestList& l) { l.PrinterChanged(7, "A", nullptr); }, {{1, "A"}, {2, "B"}}, 0, 0},
      {"changed, same driver", [](CTestList& l) { l.PrinterChanged(1, "A", nullptr); }, {{1, "A"}, {2, "B"}}, 0, 0},
  };
  m_config.values.watchPrinters = FALSE;  // no observer threads: the reports come from the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_registry.reset();
    m_registry = std::make_unique<qvtest::TempRegistry>();
    platform::RegCloseKey(Open());
    m_spooler.printers.clear();
    m_spooler.Add("A");
    m_spooler.Add("B");
    auto list = Start();
    const int revision = list->GetSettingRevision();
    c.report(*list);
    EXPECT_EQ(Listed(*list), c.listed);
    EXPECT_EQ(list->GetSettingRevision() - revision, c.revisions);
    EXPECT_EQ(list->broadcasts, c.broadcasts);
    if (c.broadcasts > 0) {
      EXPECT_EQ(Stored(), c.listed);
    }
  }
}

// The observers' reports ask the print system (a printer's driver, the current printer, the
// printers for the observation's restart) before they take the configuration and list locks: a
// scheduler slow to answer holds up the report, not the status reads and the configuration's
// other readers. So do the list's own operations that build it, restart its observation or cache
// the current printer (the print system's default printer), also inside a caller's read ahead of
// its own configuration lock.
TEST_F(PrinterListTest, ReportsAndOperationsAskThePrintSystemBeforeTakingALock) {
  m_config.values.cachePrinterProperties = TRUE;
  m_config.followDefault = &m_spooler;
  m_spooler.defaultPrinter = "B";
  m_spooler.Add("A");
  m_spooler.Add("B");
  m_spooler.Add("C");
  // Set before the observers' threads run; counts only the asks of the reports' thread.
  std::atomic<bool> armed{false};
  std::atomic<int> asked{0};
  CTestList* reported = nullptr;
  const char* reporting = nullptr;
  const std::thread::id reporter = std::this_thread::get_id();
  m_spooler.onAsk = [&](const char* what) {
    if (!armed || std::this_thread::get_id() != reporter) return;
    ++asked;
    // A status read is answered meanwhile (the printer is not listed while the list is built anew).
    int bits = 0;
    if (!LocksAreFree(*reported, [&] {
          return reported->GetPrinterStatusHigh(1, &bits, FALSE) != FALSE || reported->GetCount() == 0;
        }))
      ADD_FAILURE() << "asked for " << what << " under a lock: " << reporting;
  };
  auto list = Start();
  reported = list.get();
  list->observe = true;
  list->CacheController().SetGatherer([](const std::string&, BOOL, CAdvMemFile&) { return FALSE; });
  armed = true;
  const struct {
    const char* what;
    std::function<void(CTestList&)> report;
  } cases[] = {
      {"changed", [](CTestList& l) { l.PrinterChanged(1, "A", nullptr); }},
      {"renamed", [](CTestList& l) { l.PrinterChanged(2, "B", "B2"); }},
      {"options changed", [](CTestList& l) { l.PrinterPreferenceChanged("A"); }},
      {"new default", [](CTestList& l) { l.DefaultPrinterChanged("B", "A"); }},
      {"added (listed already)", [](CTestList& l) { l.PrinterAdded({{"C", "Generic"}}); }},
      {"deleted (not listed)", [](CTestList& l) { l.PrinterDeleted({{9, "Z"}}); }},
      {"built", [](CTestList& l) { l.Initialize("", TRUE); }},
      {"restarted", [](CTestList& l) { l.RestartCachingAndObservation(TRUE); }},
      {"reloaded",
       [](CTestList& l) {
         std::vector<CPrinterInfo> added, removed;
         l.ReloadPrinterList(added, removed);
       }},
      {"default printer followed", [](CTestList& l) { l.SetDefaultPrinter(""); }},
      {"all printers enabled", [](CTestList& l) { l.EnableAllPrinters(TRUE); }},
      {"caching switched on",
       [this](CTestList& l) {
         m_config.values.sendProperties = FALSE;
         l.UpdateCachingEnabled();
         m_config.values.sendProperties = TRUE;
         l.UpdateCachingEnabled();
       }},
      {"restarted under the caller's configuration lock",
       [this](CTestList& l) {
         platform::SharedPrinterRead answers(m_spooler);
         l.ReadAhead(answers, CPrinterList::PrintSystemWork::Start);
         m_config.Lock();
         l.SetDefaultPrinter("");
         l.RestartCachingAndObservation(TRUE);
         m_config.Unlock();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reporting = c.what;
    const int before = asked;
    c.report(*list);
    EXPECT_GT(asked.load(), before);
  }
  armed = false;
  list.reset();
  m_spooler.onAsk = nullptr;
}

// A printer deleted and created again under its name takes its stored ID back, with the driver
// the print system has now; a driver that changes under a listed printer is taken, stored and
// checked against the block list, also under a new name and when only its options changed.
TEST_F(PrinterListTest, RecreatedPrinterAndNewDriverTakeThePrintSystemsDriver) {
  m_config.values.watchPrinters = FALSE;
  m_config.values.cachePrinterIds = TRUE;
  m_spooler.Add("A", "Old Driver");
  m_spooler.Add("B");
  auto list = Start();
  list->blockedDrivers = {"Blocked Driver"};
  list->PrinterDeleted({{1, "A"}});
  m_spooler.Remove("A");
  m_spooler.Add("A", "New Driver");
  list->PrinterAdded({{"A", "New Driver"}});
  CPrinterInfo a;
  ASSERT_TRUE(list->GetPrinterInfo("A", &a));
  EXPECT_EQ(a.m_nID, 1);
  EXPECT_EQ(a.m_strDriver, "New Driver");

  m_spooler.Remove("B");
  m_spooler.Add("B", "Blocked Driver");
  const int revision = list->GetSettingRevision();
  list->PrinterChanged(2, "B", nullptr);
  CPrinterInfo b;
  ASSERT_TRUE(list->GetPrinterInfo("B", &b));
  EXPECT_EQ(b.m_strDriver, "Blocked Driver");
  EXPECT_TRUE(b.m_bBlocked);
  EXPECT_EQ(list->GetSettingRevision() - revision, 1);
  CPrinterSettingIter store;
  CPrinterInfo stored;
  stored.m_nID = 2;
  ASSERT_TRUE(store.Load(&stored));
  EXPECT_EQ(stored.m_strDriver, "Blocked Driver");

  // A renamed printer's driver is read under its new name; changed options read it as well. The
  // rename with its new driver is one report and counts once; the driver of the options once.
  m_spooler.Remove("B");
  m_spooler.Add("B2", "Renamed Driver");
  list->PrinterChanged(2, "B", "B2");
  m_spooler.Remove("A");
  m_spooler.Add("A", "Newer Driver");
  list->PrinterPreferenceChanged("A");
  const std::pair<const char*, const char*> drivers[] = {{"A", "Newer Driver"}, {"B2", "Renamed Driver"}};
  for (const auto& [name, driver] : drivers) {
    CPrinterInfo record;
    ASSERT_TRUE(list->GetPrinterInfo(name, &record)) << name;
    EXPECT_EQ(record.m_strDriver, driver);
    EXPECT_FALSE(record.m_bBlocked) << name;
  }
  EXPECT_EQ(list->GetSettingRevision() - revision, 3);
}

// An observer's report (the user's printer options changed) waits for the configuration lock,
// which another thread holds, while the list shuts down: the shut-down waits for the observer's
// thread holding no lock of its own, the report then finds the list stopped and changes nothing,
// and the shut-down ends once the lock is free.
TEST_F(PrinterListTest, ShutdownWhileAnObserverReportWaitsForTheLocks) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qvlist-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home" / ".cups");
  fs::create_directories(dir / "root");
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const std::string root = std::getenv("CUPS_SERVERROOT") != nullptr ? std::getenv("CUPS_SERVERROOT") : "";
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("CUPS_SERVERROOT", (dir / "root").c_str(), 1);
  m_spooler.Add("A");
  auto list = std::make_unique<CTestList>(m_spooler, &m_config);
  list->observe = true;
  ASSERT_TRUE(list->Initialize(nullptr, TRUE));

  // A settings sheet's OK holds the configuration lock until it is told to let go.
  std::atomic<bool> held{false}, release{false}, reportWaits{false}, shutDown{false};
  std::thread sheet([&] {
    m_config.Lock();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_config.Unlock();
  });
  const std::thread::id main = std::this_thread::get_id();
  const std::thread::id sheetId = sheet.get_id();
  m_config.onLock = [&] {
    const std::thread::id self = std::this_thread::get_id();
    if (self != main && self != sheetId) reportWaits = true;
  };
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::ofstream(dir / "home" / ".cups" / "lpoptions.part") << "Dest A media=A4\n";
    fs::rename(dir / "home" / ".cups" / "lpoptions.part", dir / "home" / ".cups" / "lpoptions");
  }
  for (int i = 0; i < 2000 && !reportWaits; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reportWaits) << "the observer did not report the option change";

  // The lock is given back only once the list waits for its threads.
  list->onWaitForWorkers = [&] { release = true; };
  std::thread ending([&] {
    list->Shutdown(TRUE);
    shutDown = true;
  });
  for (int i = 0; i < 2000 && !shutDown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(shutDown) << "the shut-down waits for the report for good";
  release = true;
  ending.join();
  sheet.join();
  m_config.onLock = nullptr;
  EXPECT_TRUE(Listed(*list).empty());
  list.reset();
  // Both as they were: a private scheduler started by an earlier test keeps its client folder.
  if (home.empty()) unsetenv("HOME");
  else setenv("HOME", home.c_str(), 1);
  if (root.empty()) unsetenv("CUPS_SERVERROOT");
  else setenv("CUPS_SERVERROOT", root.c_str(), 1);
  fs::remove_all(dir);
}
