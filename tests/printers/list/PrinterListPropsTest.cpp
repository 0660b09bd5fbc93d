#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/EntryTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "foundation/log/DebugLog.h"
#include "printers/list/PrinterList.h"
#include "printers/properties/PrinterProperty.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/PrinterListConfigTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace {

using namespace std::chrono_literals;

class CPropsTestList : public CPrinterList {
 public:
  CPropsTestList(platform::Spooler& spooler, CPrinterListConfig* config) : CPrinterList(spooler, config) {}
  std::set<std::string> blocked;

 protected:
  void IsBlocked(CPrinterInfo& record) override { record.m_bBlocked = blocked.count(record.m_strName) ? TRUE : FALSE; }
};

// The entry the fake builder gathers for a printer.
std::string FakeEntry(const std::string& printer) {
  return MakeEntry(1, {{"1,Tray"}, {"9,2100,2970,A4"}, {"600"}, {printer, "loc"}, {"2", "2,-1,1,24,1,1"}, {"12,0"}});
}

class PrinterListPropsTest : public PrinterStoreTest {
 protected:
  void SetUp() override {
    PrinterStoreTest::SetUp();
    m_config.values.cachePrinterProperties = TRUE;
    m_config.values.sendProperties = TRUE;
    m_config.values.newId = 5;
  }
  void TearDown() override {
    m_list.reset();
    EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
    PrinterStoreTest::TearDown();
  }

  // A list over the fake spooler whose background gathering uses the fake builder.
  CPropsTestList& Start(std::vector<std::string> printers, std::set<std::string> blocked = {}) {
    for (const auto& p : printers) m_spooler.Add(p);
    m_list = std::make_unique<CPropsTestList>(m_spooler, &m_config);
    m_list->blocked = std::move(blocked);
    m_list->CacheController().SetGatherer([this](const std::string& printer, BOOL, CAdvMemFile& entry) {
      ++m_gathers;
      if (m_failGathers) return FALSE;
      Fill(entry, FakeEntry(printer));
      return TRUE;
    });
    EXPECT_TRUE(m_list->Initialize(nullptr, TRUE));
    return *m_list;
  }

  int Id(const char* name) {
    CPrinterInfo info;
    EXPECT_TRUE(m_list->GetPrinterInfo(name, &info)) << name;
    return info.m_nID;
  }
  bool Cached(const char* name) {
    CPrinterInfo info;
    return m_list->GetPrinterInfo(name, &info) && info.m_bPropsCached;
  }
  bool WaitCached(const char* name) {
    for (int i = 0; i < 500 && !Cached(name); ++i) std::this_thread::sleep_for(5ms);
    return Cached(name);
  }
  std::string Props(int id, const PropsRequest& request = PropsRequest::Full()) {
    CAdvMemFile out;
    return m_list->GetPrinterProps(id, &out, request) ? Bytes(out) : "<failed>";
  }

  CTestConfig m_config;
  std::unique_ptr<CPropsTestList> m_list;
  std::atomic<int> m_gathers{0};
  std::atomic<bool> m_failGathers{false};
};

}  // namespace

TEST_F(PrinterListPropsTest, CacheAnswersFullAndFilteredRequests) {
  m_config.currentPrinter = "P2";
  CPrinterList& list = Start({"P1", "P2"});
  ASSERT_TRUE(WaitCached("P1"));
  ASSERT_TRUE(WaitCached("P2"));
  const int p1 = Id("P1");

  EXPECT_EQ(Props(p1), FakeEntry("P1"));
  PropsRequest comments;
  comments.Comments = 1;
  EXPECT_EQ(Props(p1, comments), MakeEntry(1, {{"1,Tray"}, {"9,2100,2970,A4"}, {"600"}, {"P1", "loc"}, {}, {}}));
  EXPECT_EQ(Props(p1), FakeEntry("P1"));  // the cached entry stays whole
  EXPECT_EQ(Props(kDefaultPrinterId), FakeEntry("P2"));
  EXPECT_EQ(m_gathers.load(), 2);

  // Unknown, reserved and missing IDs, and no output.
  EXPECT_EQ(Props(999), "<failed>");
  EXPECT_EQ(Props(2), "<failed>");
  EXPECT_EQ(Props(0), "<failed>");
  EXPECT_FALSE(list.GetPrinterProps(p1, nullptr, PropsRequest::Full()));

  int bits = -1;
  EXPECT_TRUE(list.GetPrinterStatusHigh(p1, &bits, TRUE));
  EXPECT_EQ(bits, 0);
  EXPECT_FALSE(list.GetPrinterStatusHigh(999, &bits, FALSE));
}

TEST_F(PrinterListPropsTest, NoDefaultPrinterAnswersMinusOneWithFailure) {
  Start({"P1"});
  EXPECT_EQ(Props(kDefaultPrinterId), "<failed>");
  int status = 0;
  EXPECT_FALSE(m_list->GetPrinterStatusLow(kDefaultPrinterId, &status));
}

// A new default printer of the print system gets its properties cached although it is disabled;
// a change to no name caches the configured current printer instead, and when that is the print
// system's default printer and it cannot be read, the error is logged and nothing is requested.
// The revision moves when the printer the default resolves to changes: not at the first report,
// while the configuration names its own printer (none), but at the two after it.
TEST_F(PrinterListPropsTest, NewSystemDefaultPrinterIsCachedOrItsReadFailureLogged) {
  m_config.values.defPrintStateOn = FALSE;  // every printer disabled: none is cached at the start
  CPrinterList& list = Start({"P1", "P2", "P3"});
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  EXPECT_EQ(m_gathers.load(), 0);
  qvtest::LogCapture log(*m_registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  const int revision = list.GetSettingRevision();

  list.DefaultPrinterChanged("", "P2");
  EXPECT_TRUE(WaitCached("P2"));
  m_config.currentPrinter = "P3";
  list.DefaultPrinterChanged("P2", "");
  EXPECT_TRUE(WaitCached("P3"));
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  m_config.followDefault = &m_spooler;
  m_spooler.defaultReadable = false;
  list.DefaultPrinterChanged("P3", "");
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));

  EXPECT_EQ(m_gathers.load(), 2);
  EXPECT_FALSE(Cached("P1"));
  EXPECT_EQ(list.GetSettingRevision() - revision, 2);
  const std::vector<std::string> lines = log.Texts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("Can't read system default printer!"); }),
            1);
}

TEST_F(PrinterListPropsTest, SwitchingCachingOffEmptiesTheCacheAndClearsTheFlags) {
  CPrinterList& list = Start({"P1"});
  ASSERT_TRUE(WaitCached("P1"));
  m_config.values.cachePrinterProperties = FALSE;
  EXPECT_TRUE(list.UpdateCachingEnabled());
  EXPECT_FALSE(Cached("P1"));

  // Switched on again, the printer is gathered anew instead of being served a stale entry.
  m_config.values.cachePrinterProperties = TRUE;
  EXPECT_TRUE(list.UpdateCachingEnabled());
  ASSERT_TRUE(WaitCached("P1"));
  EXPECT_EQ(m_gathers.load(), 2);
  EXPECT_EQ(Props(Id("P1")), FakeEntry("P1"));
}

TEST_F(PrinterListPropsTest, DisablingAllPrintersEmptiesTheCacheAndEnablingRequestsOnlyUncached) {
  CPrinterList& list = Start({"P1", "P2"});
  ASSERT_TRUE(WaitCached("P1"));
  ASSERT_TRUE(WaitCached("P2"));
  const int p1 = Id("P1");
  list.EnableAllPrinters(FALSE);
  CPrinterInfo info;
  ASSERT_TRUE(list.GetPrinterInfo("P1", &info));
  EXPECT_FALSE(info.m_bEnabled);
  EXPECT_TRUE(info.m_bPropsCached);
  // Nothing cached any more: answered by gathering on the spot (which fails for this printer).
  EXPECT_EQ(Props(p1), "<failed>");

  list.EnableAllPrinters(TRUE);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  EXPECT_EQ(m_gathers.load(), 2);

  // Enabling one printer again through the settings gathers it anew.
  list.SetPrinterInfo(p1, "P1", FALSE, nullptr, nullptr);
  list.SetPrinterInfo(p1, "P1", TRUE, nullptr, nullptr);
  for (int i = 0; i < 500 && m_gathers.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m_gathers.load(), 3);
}

TEST_F(PrinterListPropsTest, FinishedEntriesAreTakenOnlyForTheSamePrinter) {
  m_failGathers = true;
  CPrinterList& list = Start({"P1"});
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  const int p1 = Id("P1");
  CAdvMemFile entry;
  Fill(entry, FakeEntry("late"));
  list.OnPropertiesCached(p1, "Renamed", &entry);
  list.OnPropertiesCached(999, "P1", &entry);
  EXPECT_FALSE(Cached("P1"));
  list.OnPropertiesCached(p1, "P1", &entry);
  EXPECT_TRUE(Cached("P1"));
  EXPECT_EQ(Props(p1), FakeEntry("late"));
}

TEST_F(PrinterListPropsTest, EntryFinishedAfterCachingWentOffIsDropped) {
  m_failGathers = true;
  CPrinterList& list = Start({"P1"});
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  const int p1 = Id("P1");
  m_config.values.cachePrinterProperties = FALSE;
  EXPECT_TRUE(list.UpdateCachingEnabled());
  // A worker that was already reporting when caching went off.
  CAdvMemFile entry;
  Fill(entry, FakeEntry("stale"));
  list.OnPropertiesCached(p1, "P1", &entry);
  EXPECT_FALSE(Cached("P1"));

  // Switched on again, the stale entry is not served: the printer is gathered anew.
  m_failGathers = false;
  m_config.values.cachePrinterProperties = TRUE;
  EXPECT_TRUE(list.UpdateCachingEnabled());
  ASSERT_TRUE(WaitCached("P1"));
  EXPECT_EQ(Props(p1), FakeEntry("P1"));
}

TEST_F(PrinterListPropsTest, PointersAreLoggedInUpperCaseHexadecimal) {
  CPrinterList& list = Start({"P1"});
  ASSERT_TRUE(WaitCached("P1"));
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  const int p1 = Id("P1");
  qvtest::LogCapture log(*m_registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  Props(p1);
  list.SetPrinterInfo(p1, "P1", FALSE, nullptr, nullptr);
  list.SetPrinterInfo(p1, "P1", TRUE, nullptr, nullptr);
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  const std::string id = std::to_string(p1);
  const std::string expected[] = {
      "GetPrinterProps Id=" + id + " PrinterProps=[0-9A-F]+ EmptyProps=0 Comments=1 Color=1",
      "SetPrinterInfo Id=" + id + " Printer=P1 Enabled=1 Class=0 Param=0",
      "CacheWorker [0-9A-F]+ created",
      "Cacheworker [0-9A-F]+ destroyed",
  };
  const std::vector<std::string> lines = log.Texts();
  for (const std::string& pattern : expected) {
    const qvtest::TextPattern line(pattern);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      const std::size_t colon = l.find(": ");  // after the module name
      return colon != std::string::npos && !line.Match(l.substr(colon + 2)).empty();
    })) << pattern;
  }
}

TEST_F(PrinterListPropsTest, GatheredOnDemandThroughTheSchedulerAndStoredOnlyWhenPlain) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string ppd = std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/qvtest-color.ppd";
  ASSERT_TRUE(cups->AddPrinter("QV_L_Plain", ppd));
  ASSERT_TRUE(cups->AddPrinter("QV_L_Zip", ppd));
  ASSERT_TRUE(cups->AddPrinter("QV_L_Blocked", ppd));
  m_failGathers = true;  // nothing is cached in the background
  Start({"QV_L_Plain", "QV_L_Zip", "QV_L_Blocked"}, {"QV_L_Blocked"});
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));

  CPrinterProperty direct(std::make_shared<CPTWrapper>());
  ASSERT_TRUE(direct.RequestProperties("QV_L_Plain", FALSE, nullptr));
  const std::string full = Props(Id("QV_L_Plain"));
  EXPECT_EQ(full, Bytes(direct.GetEntry()));

  PropsRequest zipped = PropsRequest::Full();
  zipped.ZippedPpd = 1;
  EXPECT_EQ(Props(Id("QV_L_Zip"), zipped).substr(12, 5), "QVPPD");
  EXPECT_EQ(Props(Id("QV_L_Blocked")).size(), kEmptyEntrySize);

  // With the printers gone from the print system, only the plain entry is still answered.
  ASSERT_TRUE(cups->RemovePrinter("QV_L_Plain"));
  ASSERT_TRUE(cups->RemovePrinter("QV_L_Zip"));
  EXPECT_EQ(Props(Id("QV_L_Plain")), full);
  EXPECT_EQ(Props(Id("QV_L_Zip"), zipped), "<failed>");
  EXPECT_EQ(Props(Id("QV_L_Zip")), "<failed>");
}

TEST_F(PrinterListPropsTest, StatusOfStoppedAndIdlePrinters) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("QV_L_Status"));
  Start({"QV_L_Status"});
  const int id = Id("QV_L_Status");
  int status = -1;
  ASSERT_TRUE(m_list->GetPrinterStatusLow(id, &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(std::system("cupsdisable QV_L_Status"), 0);
  ASSERT_TRUE(m_list->GetPrinterStatusLow(id, &status));
  EXPECT_EQ(status, static_cast<int>(platform::PRINTER_STATUS_PAUSED));
  ASSERT_EQ(std::system("cupsenable QV_L_Status"), 0);
  EXPECT_FALSE(m_list->GetPrinterStatusLow(999, &status));
}
