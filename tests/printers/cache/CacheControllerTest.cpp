/*
 * Tests how CCacheController schedules property requests, using a gatherer that blocks each
 * printer until the test releases it. LatchGatherer counts how many gathers started per printer
 * and the highest number running at once. RecordingListener keeps every delivery as
 * id:printer=entry, and the entry text A#2 tells which gather produced it. Log lines captured
 * through a temporary registry show the controller's counts of active workers, cancelled workers
 * and pending jobs. TearDown releases every printer name the tests use and waits up to 5 s for the
 * workers, so a test that fails midway does not leave threads blocked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "printers/cache/CacheController.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Stands in for a slow driver: every gather blocks until the test releases its printer.
class LatchGatherer {
 public:
  // Counts the start and wakes waiters before blocking, so WaitStarted sees the gather while it is
  // still held. A released name stays in the set, so later gathers of that printer return at once.
  // Names beginning with fail get their entry written but report FALSE.
  BOOL Gather(const std::string& printer, BOOL, CAdvMemFile& entry) {
    std::unique_lock<std::mutex> lock(m_lock);
    const int number = ++m_started[printer];
    // m_maxRunning keeps the highest number of gathers in progress at once, which tests compare
    // with SetMaxWorkers.
    m_maxRunning = std::max(m_maxRunning, ++m_running);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_released.count(printer) != 0; });
    --m_running;
    const std::string text = printer + "#" + std::to_string(number);
    entry.Write(text.data(), static_cast<UINT>(text.size()));
    return printer.rfind("fail", 0) == 0 ? FALSE : TRUE;
  }
  void Release(const std::string& printer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_released.insert(printer);
    m_changed.notify_all();
  }
  bool WaitStarted(const std::string& printer, int count) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Returns false after 5 s instead of hanging when the gather never starts.
    return m_changed.wait_for(lock, 5s, [&] { return m_started[printer] >= count; });
  }
  int Started(const std::string& printer) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_started[printer];
  }
  int MaxRunning() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_maxRunning;
  }
  CachePropertyGatherer Function() {
    // The lambda captures this, so the gatherer must outlive any controller that holds it.
    return [this](const std::string& p, BOOL z, CAdvMemFile& e) { return Gather(p, z, e); };
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, int> m_started;
  std::set<std::string> m_released;
  int m_running = 0;
  int m_maxRunning = 0;
};

class RecordingListener : public CCacheEventListener {
 public:
  // Dereferences entry without a check, so every delivery must carry an entry.
  void OnPropertiesCached(int id, const char* printer, const CAdvMemFile* entry) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_got.push_back(std::to_string(id) + ":" + printer + "=" +
                    std::string(reinterpret_cast<const char*>(entry->GetData()), entry->GetLength()));
    m_changed.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    // After 5 s this returns whatever has arrived, even fewer than n, so callers check the size.
    m_changed.wait_for(lock, 5s, [&] { return m_got.size() >= n; });
    return m_got;
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_got;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_got;
};

CPrinterInfo Printer(int id, const std::string& name) {
  CPrinterInfo p;
  p.m_nID = id;
  p.m_strName = name;
  p.m_bEnabled = TRUE;
  return p;
}

// The controller's counts as its log lines give them.
std::string Counts(int active, int canceled, int pending) {
  // For example, Counts(2, 0, 3) gives (active worker=2/canceled worker=0/pending jobs=3).
  return "(active worker=" + std::to_string(active) + "/canceled worker=" + std::to_string(canceled) +
         "/pending jobs=" + std::to_string(pending) + ")";
}

class CacheControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
    controller.SetGatherer(gatherer.Function());
  }
  // Waits a while until `n` lines of the controller's log hold `text`.
  bool Logged(const std::string& text, int n = 1) {
    // Polls about 1 s (500 x 2 ms). Only lines that start with the controller's prefix count.
    for (int i = 0; i < 500; ++i) {
      const std::vector<std::string> lines = log.Texts();
      if (std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("CacheController: ", 0) == 0 && l.find(text) != std::string::npos;
          }) >= n)
        return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // registry is declared before log because log is built from it.
  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
  void TearDown() override {
    for (const char* p : {"A", "B", "C", "D", "E", "fail"}) gatherer.Release(p);
    EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  }

  LatchGatherer gatherer;
  RecordingListener listener;
  // Declared last, so the controller is destroyed before the listener and the gatherer it calls.
  CCacheController controller;
};

}  // namespace

// Five printers with a limit of 2: two start at once and three wait, hence the counts (2, 0, 3).
TEST_F(CacheControllerTest, WorkerLimitQueuesTheRest) {
  controller.SetMaxWorkers(2);
  std::vector<CPrinterInfo> printers = {Printer(1, "A"), Printer(2, "B"), Printer(3, "C"), Printer(4, "D"),
                                        Printer(5, "E")};
  std::vector<CPrinterInfo*> list;
  for (auto& p : printers) list.push_back(&p);
  ASSERT_TRUE(controller.RequestAll(list, &listener, FALSE));
  EXPECT_TRUE(Logged("Property requests successfully started " + Counts(2, 0, 3)));
  ASSERT_TRUE(gatherer.WaitStarted("A", 1));
  ASSERT_TRUE(gatherer.WaitStarted("B", 1));
  EXPECT_EQ(gatherer.Started("C"), 0);

  // Each ended worker starts the oldest queued request.
  gatherer.Release("A");
  // Only A's worker ended, so C starts while B still runs and D and E remain queued: (2, 0, 2).
  ASSERT_TRUE(gatherer.WaitStarted("C", 1));
  EXPECT_TRUE(Logged("Cannot process all pending request now " + Counts(2, 0, 2) + "."));
  for (const char* p : {"B", "C", "D", "E"}) gatherer.Release(p);
  const std::vector<std::string> got = listener.WaitFor(5);
  EXPECT_EQ(got.size(), 5u);
  // A was released first, so its first gather reaches the listener first.
  EXPECT_EQ(got.front(), "1:A=A#1");
  EXPECT_EQ(gatherer.MaxRunning(), 2);

  // Requested again: a printer whose entry is cached is skipped.
  gatherer.Release("A");
  printers[1].m_bPropsCached = TRUE;
  std::vector<CPrinterInfo*> again = {&printers[0], &printers[1]};
  ASSERT_TRUE(controller.RequestAll(again, &listener, TRUE));
  EXPECT_TRUE(listener.WaitFor(6).size() == 6u);
  EXPECT_EQ(gatherer.Started("A"), 2);
  // Started(B) stays at 1: its cached flag kept it from being gathered again.
  EXPECT_EQ(gatherer.Started("B"), 1);  // cached: skipped
}

// With one worker, the three requests log pending 2, then pending 1 after A ends, then the empty
// queue.
TEST_F(CacheControllerTest, QueueStateIsLogged) {
  controller.SetMaxWorkers(1);
  std::vector<CPrinterInfo> printers = {Printer(1, "A"), Printer(2, "B"), Printer(3, "C")};
  std::vector<CPrinterInfo*> list;
  for (auto& p : printers) list.push_back(&p);
  ASSERT_TRUE(controller.RequestAll(list, &listener, FALSE));
  gatherer.Release("A");
  ASSERT_TRUE(gatherer.WaitStarted("B", 1));
  for (const char* p : {"B", "C"}) gatherer.Release(p);
  EXPECT_EQ(listener.WaitFor(3).size(), 3u);
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  const std::vector<std::string> lines = log.Texts();
  for (const std::string expected :
       {"CacheController: Property requests successfully started (active worker=1/canceled worker=0/pending jobs=2)",
        "CacheController: Cannot process all pending request now (active worker=1/canceled worker=0/pending jobs=1).",
        "CacheController: No pending requests left."}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

TEST_F(CacheControllerTest, RequestForAPrinterBeingGatheredCancelsTheOldWorker) {
  controller.SetMaxWorkers(2);
  const CPrinterInfo a = Printer(1, "A");
  const CPrinterInfo b = Printer(2, "B");
  // A second request for A while its first gather blocks cancels that worker and starts a new one,
  // so A starts twice and the log shows (1, 1, 0).
  ASSERT_TRUE(controller.RequestOne(&a, &listener));
  ASSERT_TRUE(gatherer.WaitStarted("A", 1));
  ASSERT_TRUE(controller.RequestOne(&a, &listener));
  ASSERT_TRUE(gatherer.WaitStarted("A", 2));
  EXPECT_TRUE(Logged("Property request successfully started " + Counts(1, 1, 0)));
  // The cancelled worker still counts against the limit.
  ASSERT_TRUE(controller.RequestOne(&b, &listener));
  EXPECT_TRUE(Logged("Property request successfully started " + Counts(1, 1, 1)));
  EXPECT_EQ(gatherer.Started("B"), 0);

  gatherer.Release("A");
  ASSERT_TRUE(gatherer.WaitStarted("B", 1));
  gatherer.Release("B");
  listener.WaitFor(2);
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  // Only the new worker's result A#2 arrives, never A#1. The sort is needed because A and B may be
  // delivered in either order.
  std::vector<std::string> got = listener.Got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1:A=A#2", "2:B=B#1"}));
}

TEST_F(CacheControllerTest, NothingIsDeliveredAfterCancel) {
  const CPrinterInfo a = Printer(1, "A");
  const CPrinterInfo b = Printer(2, "B");
  controller.SetMaxWorkers(1);
  ASSERT_TRUE(controller.RequestOne(&a, &listener));
  ASSERT_TRUE(controller.RequestOne(&b, &listener));
  ASSERT_TRUE(gatherer.WaitStarted("A", 1));
  // A is running and B is queued; CancelAll cancels the running worker and drops the queue, so B
  // never starts and nothing is delivered.
  controller.CancelAll();
  EXPECT_TRUE(Logged("Worker cancelation finished (canceled worker=1)."));
  gatherer.Release("A");
  gatherer.Release("B");
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  EXPECT_TRUE(Logged("No pending requests left."));
  EXPECT_TRUE(listener.Got().empty());
  EXPECT_EQ(gatherer.Started("B"), 0);
}

TEST_F(CacheControllerTest, BlockedCachedAndFailedPrinters) {
  CPrinterInfo blocked = Printer(1, "A");
  blocked.m_bBlocked = TRUE;
  EXPECT_TRUE(controller.RequestOne(&blocked, &listener));
  // A blocked printer is logged with its id and name and never gathered; Started(A) stays 0.
  EXPECT_TRUE(Logged("Skipping request for printer properties because of block list (Id=1 Printer='A')"));
  CPrinterInfo cached = Printer(2, "B");
  cached.m_bPropsCached = TRUE;
  CPrinterInfo failing = Printer(3, "fail");
  // RequestAll skips the blocked entry, the cached entry and the null pointer, so only the failing
  // printer starts: (1, 0, 0).
  std::vector<CPrinterInfo*> list = {&blocked, &cached, nullptr, &failing};
  ASSERT_TRUE(controller.RequestAll(list, &listener, FALSE));
  EXPECT_TRUE(Logged("Property requests successfully started " + Counts(1, 0, 0)));  // the failing one alone
  gatherer.Release("fail");
  EXPECT_TRUE(Logged("Worker has notified failure."));
  // A cached printer is gathered again when requested on its own.
  ASSERT_TRUE(controller.RequestOne(&cached, &listener));
  gatherer.Release("B");
  EXPECT_EQ(listener.WaitFor(1), (std::vector<std::string>{"2:B=B#1"}));
  EXPECT_EQ(gatherer.Started("A"), 0);
  // An empty list and a missing listener are refused before any work starts.
  EXPECT_FALSE(controller.RequestAll({}, &listener, FALSE));
  EXPECT_FALSE(controller.RequestOne(&cached, nullptr));
}

// The wait for running workers has a deadline; the controller's end waits for a worker that is
// still gathering to its very end, the thread's own data included (the thread's connection to the
// print system is closed there), and the late result reaches no one.
TEST(CacheShutdownTest, WaitingHasADeadlineAndTheControllerWaitsForALateWorkerToItsEnd) {
  // Static, so the thread_local's destructor can set it without a capture. The 100 ms sleep makes
  // it visible whether the controller waits for the thread's own teardown or only for the gather
  // to return.
  static std::atomic<bool> threadDataGone{false};
  struct ThreadData {
    ~ThreadData() {
      std::this_thread::sleep_for(100ms);
      threadDataGone = true;
    }
  };
  LatchGatherer gatherer;
  RecordingListener listener;
  auto controller = std::make_unique<CCacheController>();
  controller->SetGatherer([&gatherer](const std::string& printer, BOOL zipped, CAdvMemFile& entry) {
    // Built on the worker thread at its first gather, and destroyed when that thread ends.
    thread_local ThreadData data;
    return gatherer.Gather(printer, zipped, entry);
  });
  const CPrinterInfo a = Printer(1, "A");
  ASSERT_TRUE(controller->RequestOne(&a, &listener));
  ASSERT_TRUE(gatherer.WaitStarted("A", 1));
  // A is still blocked, so the 20 ms deadline passes and the wait reports false.
  EXPECT_FALSE(CCacheWorker::WaitForPendingWorkers(20));
  // Releases A 200 ms later, while controller.reset() is blocked waiting for the worker.
  std::thread late([&gatherer] {
    std::this_thread::sleep_for(200ms);
    gatherer.Release("A");
  });
  controller.reset();
  // True only if the destructor returned after the worker thread's thread_local data was
  // destroyed.
  EXPECT_TRUE(threadDataGone);
  late.join();
  EXPECT_TRUE(CCacheWorker::WaitForPendingWorkers(5000));
  EXPECT_TRUE(listener.Got().empty());
}
