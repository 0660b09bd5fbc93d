// The observation of the print system without CUPS: an in-memory spooler whose event source the
// test feeds, and a quiet period short enough to wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "printers/observers/PrinterObserver.h"
#include "support/PrinterStoreTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Kind = platform::SpoolerEvent::Kind;
using Result = platform::SpoolerEventSource::PollResult;

// Events and poll results that the test queues; shared with the spooler that hands it out.
struct FakeEvents {
  std::mutex lock;
  std::deque<Result> results;  // taken one per poll; Ok when empty
  std::vector<platform::SpoolerEvent> pending;
  int subscriptions = 0;
  int polls = 0;
  void Push(Kind kind, const std::string& printer) {
    std::lock_guard<std::mutex> guard(lock);
    pending.push_back({kind, printer});
  }
};

class FakeSource : public platform::SpoolerEventSource {
 public:
  explicit FakeSource(FakeEvents& events) : m_events(events) {}
  bool Subscribe() override {
    std::lock_guard<std::mutex> guard(m_events.lock);
    ++m_events.subscriptions;
    m_subscribed = true;
    return true;
  }
  bool IsSubscribed() const override { return m_subscribed; }
  PollResult Poll(std::vector<platform::SpoolerEvent>& out) override {
    std::lock_guard<std::mutex> guard(m_events.lock);
    ++m_events.polls;
    Result result = Result::Ok;
    if (!m_events.results.empty()) {
      result = m_events.results.front();
      m_events.results.pop_front();
    }
    if (result == Result::Lost) m_subscribed = false;
    if (result == Result::Ok) out.swap(m_events.pending);
    return result;
  }
  void Cancel() override { m_subscribed = false; }
  std::string LastErrorText() const override { return "test"; }

 private:
  FakeEvents& m_events;
  bool m_subscribed = false;
};

// The in-memory spooler, with its printers guarded: the worker reads them on its thread.
class ObservedSpooler : public CFakeSpooler {
 public:
  FakeEvents events;
  std::mutex lock;
  void Put(const std::string& name, const std::string& driver = "Generic") {
    std::lock_guard<std::mutex> guard(lock);
    Add(name, driver);
  }
  void Drop(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    Remove(name);
  }
  // A queue of a printer on another machine.
  void PutRemote(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    Add(name, "Remote");
    printers.back().isRemote = true;
  }
  bool TryEnumPrinters(std::vector<platform::SpoolerPrinter>& out) override {
    std::lock_guard<std::mutex> guard(lock);
    return CFakeSpooler::TryEnumPrinters(out);
  }
  // Off: the print system offers no change events.
  std::atomic<bool> offerEvents{true};
  std::atomic<int> sourceRequests{0};
  std::unique_ptr<platform::SpoolerEventSource> CreateEventSource() override {
    ++sourceRequests;
    if (!offerEvents) return nullptr;
    return std::make_unique<FakeSource>(events);
  }
};

// What the list would be told, as text lines.
class RecordingListener : public CPrinterObserverListener {
 public:
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::function<void()> onReport;  // runs inside each report (as the list restarts the observation)

  void PrinterChanged(UINT id, const char* name, const char* newName) override {
    Note("changed " + std::to_string(id) + " " + name + (newName ? std::string(" ") + newName : ""));
  }
  void PrinterDeleted(const std::vector<ShortPrinterInfo>& deleted) override { Note("deleted" + Names(deleted)); }
  void PrinterAdded(const std::vector<NewPrinterEntry>& added) override { Note("added" + Names(added)); }
  void PrinterAddedAndDeleted(const std::vector<NewPrinterEntry>& added,
                              const std::vector<ShortPrinterInfo>& deleted) override {
    Note("added" + Names(added) + " deleted" + Names(deleted));
  }
  // Waits until `count` calls have come (at most 5 s).
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, 5s, [&] { return calls.size() >= count; });
    return calls;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }

 private:
  template <typename T>
  static std::string Names(const std::vector<T>& list) {
    std::string text;
    for (const auto& item : list) text += " " + item.name;
    return text;
  }
  void Note(const std::string& call) {
    if (onReport) onReport();
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
    changed.notify_all();
  }
};

class PrinterObserverTest : public ::testing::Test {
 protected:
  PrinterObserverTest()
      : observer(spooler, kQuietPeriod, 10) {}
  void SetUp() override {
    spooler.Put("A");
    spooler.Put("B");
  }
  // Starts observing A (ID 1) and B (ID 2) and waits until the worker has subscribed.
  void Start() {
    ASSERT_TRUE(observer.StartObserver({{1, "A"}, {2, "B"}}, &listener, TRUE, TRUE));
    for (int i = 0; i < 500 && Polls() < 2; ++i) std::this_thread::sleep_for(2ms);
  }
  int Polls() {
    std::lock_guard<std::mutex> guard(spooler.events.lock);
    return spooler.events.polls;
  }
  // Lets the worker take the queued events.
  void TakeEvents() {
    const int polls = Polls();
    for (int i = 0; i < 500 && Polls() < polls + 2; ++i) std::this_thread::sleep_for(2ms);
  }

  static constexpr std::chrono::milliseconds kQuietPeriod{2000};

  ObservedSpooler spooler;
  RecordingListener listener;
  CPrinterObserver observer;
};

}  // namespace

// The front end's comparison, one report per call: what is new and what is gone, together or
// alone; nothing when nothing differs, except an empty deletion for a removal.
TEST_F(PrinterObserverTest, ComparisonGivesOneExactReport) {
  struct Case {
    std::vector<std::string> add, drop;
    bool added, removed;
    std::string expected;  // empty: no report
  };
  const Case cases[] = {
      {{"C"}, {}, true, false, "added C"},
      {{"C"}, {"A"}, true, true, "added C deleted A"},
      {{}, {"B"}, false, true, "deleted B"},
      {{}, {}, true, false, ""},
      {{}, {}, false, true, "deleted"},
      {{"C"}, {"A"}, false, true, "added C deleted A"},
      {{"a"}, {"A"}, true, false, ""},  // a name differing in case is the same queue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ObservedSpooler local;
    local.Put("A");
    local.Put("B");
    RecordingListener calls;
    CPrinterObserver front(local);
    ASSERT_TRUE(front.StartObserver({{1, "A"}, {2, "B"}}, &calls, TRUE, TRUE));
    for (const auto& name : c.drop) local.Drop(name);
    for (const auto& name : c.add) local.Put(name);
    front.PrintersAddedOrRemoved(c.added, c.removed);
    const auto got = calls.Calls();
    if (c.expected.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.expected);
    }
  }
}

// A print system that does not answer is no reason to drop printers.
TEST_F(PrinterObserverTest, UnansweredPrintSystemKeepsTheList) {
  ASSERT_TRUE(observer.StartObserver({{1, "A"}, {2, "B"}}, &listener, TRUE, TRUE));
  spooler.reachable = false;
  observer.PrintersAddedOrRemoved(true, true);
  EXPECT_TRUE(listener.Calls().empty());
}

// Events go out only after the quiet period: a deletion and an addition as one report, and the
// modified printer's change, also when the listener restarts the observation inside the report.
TEST_F(PrinterObserverTest, OnePeriodIsDeliveredWholeAcrossARestart) {
  Start();
  listener.onReport = [this] { observer.StartObserver({{2, "B"}, {3, "C"}}, &listener, TRUE, TRUE); };
  spooler.Drop("A");
  spooler.Put("C");
  spooler.events.Push(Kind::Deleted, "A");
  spooler.events.Push(Kind::Added, "C");
  spooler.events.Push(Kind::Modified, "B");
  spooler.events.Push(Kind::Modified, "B");
  spooler.events.Push(Kind::StateChanged, "B");
  TakeEvents();
  EXPECT_TRUE(listener.Calls().empty());  // the period is not over
  const auto calls = listener.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "added C deleted A");
  EXPECT_EQ(calls[1], "changed 2 B");
}

// A lost subscription is taken out again, and the printers are compared so that what happened
// meanwhile is not missed.
TEST_F(PrinterObserverTest, LostSubscriptionIsRenewedAndCaughtUp) {
  Start();
  {
    std::lock_guard<std::mutex> guard(spooler.events.lock);
    spooler.events.results.push_back(Result::Lost);
  }
  spooler.Put("D");  // its event went with the subscription
  for (int i = 0; i < 500; ++i) {
    std::lock_guard<std::mutex> guard(spooler.events.lock);
    if (spooler.events.subscriptions >= 2) break;
    std::this_thread::sleep_for(2ms);
  }
  const auto calls = listener.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "added D");
}

// Nothing is delivered while the observation is stopped; what was collected goes out after the
// next start.
TEST_F(PrinterObserverTest, StoppedObservationDeliversNothingUntilRestarted) {
  Start();
  spooler.Put("E");
  spooler.events.Push(Kind::Added, "E");
  TakeEvents();
  observer.Stop();
  std::this_thread::sleep_for(kQuietPeriod + 500ms);
  EXPECT_TRUE(listener.Calls().empty());
  ASSERT_TRUE(observer.StartObserver({{1, "A"}, {2, "B"}}, &listener, TRUE, TRUE));
  const auto calls = listener.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "added E");
}

// A remote queue that comes or goes is compared at once, without the quiet period; a local queue
// that comes waits for the period.
TEST_F(PrinterObserverTest, RemoteQueuesAreReportedAtOnce) {
  Start();
  spooler.PutRemote("Net");
  spooler.events.Push(Kind::Added, "Net");
  auto calls = listener.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "added Net");

  spooler.Put("L");
  spooler.events.Push(Kind::Added, "L");
  const int polls = Polls();
  for (int i = 0; i < 500 && Polls() < polls + 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(listener.Calls().size(), 1u);

  // The list restarts the observation with what it now holds; a remote queue that goes is
  // reported at once again.
  ASSERT_TRUE(observer.StartObserver({{1, "A"}, {2, "B"}, {3, "Net"}, {4, "L"}}, &listener, TRUE, TRUE));
  spooler.Drop("Net");
  spooler.events.Push(Kind::Deleted, "Net");
  calls = listener.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "deleted Net");
}

// A print system without change events: the worker tells the controller and goes down, so it
// asks the print system no more; the next start of the observation has a new worker, which
// follows the print system once it offers change events.
TEST_F(PrinterObserverTest, WorkerWithoutChangeEventsEndsAndTheNextStartReplacesIt) {
  spooler.offerEvents = false;
  ASSERT_TRUE(observer.StartObserver({{1, "A"}, {2, "B"}}, &listener, TRUE, TRUE));
  for (int i = 0; i < 500 && spooler.sourceRequests < 1; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(200ms);  // twenty polling intervals
  EXPECT_EQ(spooler.sourceRequests.load(), 1);

  spooler.offerEvents = true;
  Start();
  EXPECT_EQ(spooler.sourceRequests.load(), 2);
  spooler.Put("C");
  spooler.events.Push(Kind::Added, "C");
  const auto calls = listener.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "added C");
}
