/*
 * Tests CPropertyRequestSlot and CAsyncPropertyRequest. A worker thread fetches a printer's
 * property entry and the connection is answered with ack 1 plus the entry, with 5 on time-out or
 * with 3 on refusal. SlowSource blocks each fetch until the test releases it, so the test decides
 * when a thread finishes. FakeConnection records every byte sent. FakeWindow stands in for the
 * main window: it queues posted completions and keeps timers on a clock the test advances, and it
 * routes both by request id through the CEventRegistry where slots are registered. The fixture's
 * TearDown waits until no request thread runs.
 */
#include "jobs/replies/PropertyRequestSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/EventRegistry.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using namespace std::chrono_literals;

// A printer list that answers only when the test lets it.
class SlowSource : public IPrinterPropertySource {
 public:
  explicit SlowSource(std::vector<BYTE> entry, BOOL ok = TRUE) : m_entry(std::move(entry)), m_ok(ok) {}

  BOOL GetPrinterStatus(int, DWORD&, DWORD&) override { return FALSE; }
  // Counts the entry and wakes WaitEntered before blocking, so a test can tell the thread is
  // inside the source. After Release, every later call passes at once.
  BOOL GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest&) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_released; });
    std::vector<BYTE> bytes = m_entry;
    // The printer ID ends the entry, so a request for printer 7 answers 1, AA, BB, 7.
    bytes.push_back(static_cast<BYTE>(printerId));
    if (!m_ok) {
      bytes.push_back(0xEE);  // half-built entry: dropped on failure
    }
    // The entry is written even on failure, so the tests can check that a failed entry is dropped
    // rather than sent.
    entry.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    return m_ok;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ASSERT_TRUE(m_cv.wait_for(lock, 10s, [&] { return m_entered >= n; }));
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<BYTE> m_entry;
  BOOL m_ok;
  bool m_released = false;
  int m_entered = 0;
};

struct FakeConnection : IPropertyReplyTarget {
  void SendAck(BYTE ack) override { sent.push_back(ack); }
  // Ack and entry go into one vector, so an answer reads as one byte run.
  int SendToPeer(const BYTE* data, UINT length) override {
    sent.insert(sent.end(), data, data + length);
    return 0;
  }
  BOOL IsFinished() const override { return finished; }
  UINT GetLogId() const override { return 1; }

  std::vector<BYTE> sent;
  BOOL finished = FALSE;
};

// The main window: completions queue up as posted messages; time-out timers run on a clock that
// the test moves. Messages and timers reach the slot registered for their id, as the main window
// routes them.
class FakeWindow {
 public:
  PropertyRequestEnv Env(std::shared_ptr<IPrinterPropertySource> source) {
    PropertyRequestEnv env;
    env.window = reinterpret_cast<HWND>(this);
    env.events = &m_events;
    env.source = std::move(source);
    // lParam carries the request id. While posts are held, the thread waits here after its
    // completion is already queued.
    env.post = [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
      EXPECT_EQ(window, reinterpret_cast<HWND>(this));
      EXPECT_EQ(message, WM_PROPERTY_REQUEST_DONE);
      EXPECT_EQ(wParam, 0u);
      std::unique_lock<std::mutex> lock(m_mutex);
      m_posted.push_back(lParam);
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return !m_holdPosts; });
      return TRUE;
    };
    // The deadline is the current time plus the requested milliseconds; the tests' time-out of 2
    // falls due at 2000.
    env.setTimer = [this](HWND, UINT id, UINT ms) {
      if (failTimers) return FALSE;
      m_timers[id] = m_now + ms;
      return TRUE;
    };
    env.killTimer = [this](HWND, UINT id) { m_timers.erase(id); };
    return env;
  }

  void WaitPosted(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ASSERT_TRUE(m_cv.wait_for(lock, 10s, [&] { return m_posted.size() >= n; }));
  }

  // Dispatches the queued completions.
  void Deliver() {
    std::deque<LPARAM> posted;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The queue is swapped out under the lock and dispatched after the lock is released, so
      // request threads can keep posting meanwhile.
      posted.swap(m_posted);
    }
    for (LPARAM id : posted) {
      if (auto slot = m_events.FindPropertyRequest(static_cast<int>(id))) slot->OnPropertyRequestDone();
    }
  }

  // Moves the clock; every timer that falls due fires once.
  void Advance(UINT ms) {
    m_now += ms;
    std::vector<UINT> due;
    for (const auto& [id, deadline] : m_timers) {
      if (deadline <= m_now) due.push_back(id);
    }
    // Due ids are gathered first so the map does not change while it is walked. A timer whose id
    // has no slot stays in the map.
    for (UINT id : due) {
      if (auto slot = m_events.FindPropertyRequest(static_cast<int>(id))) {
        m_timers.erase(id);
        slot->OnPropertyRequestTimeout();
      }
    }
  }

  bool HasTimer(int id) const { return m_timers.count(static_cast<UINT>(id)) != 0; }
  bool failTimers = false;

  // While held, a request thread stays in its post once its completion is queued.
  void HoldPosts(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdPosts = hold;
    m_cv.notify_all();
  }

 private:
  CEventRegistry m_events;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_holdPosts = false;
  std::deque<LPARAM> m_posted;
  std::map<UINT, std::uint64_t> m_timers;
  std::uint64_t m_now = 0;
};

void WaitForNoRunningRequests() {
  // Polls a process-wide count of request threads for up to about ten seconds.
  for (int i = 0; i < 10000 && CAsyncPropertyRequest::GetRunningCount() != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(CAsyncPropertyRequest::GetRunningCount(), 0);
}

class PropertyRequest : public ::testing::Test {
 protected:
  void TearDown() override { WaitForNoRunningRequests(); }

  FakeWindow window;
  FakeConnection conn;
  std::shared_ptr<SlowSource> source = std::make_shared<SlowSource>(std::vector<BYTE>{0xAA, 0xBB});
};

TEST_F(PropertyRequest, DoneInTimeGivesAckOneAndTheEntry) {
  auto slot = std::make_shared<CPropertyRequestSlot>(conn);
  // Printer 7, parameter 0x3FF, properties on and a 2-second time-out: nothing is sent at once,
  // and a timer is armed under the request's id.
  slot->StartPropertyRequest(7, 0x3FF, TRUE, 2, window.Env(source));
  EXPECT_TRUE(conn.sent.empty());
  EXPECT_TRUE(window.HasTimer(slot->GetRequestId()));
  window.Advance(1999);
  EXPECT_TRUE(conn.sent.empty());

  source->Release();
  window.WaitPosted(1);
  window.Deliver();
  EXPECT_EQ(conn.sent, (std::vector<BYTE>{1, 0xAA, 0xBB, 7}));
  // Completion kills the timer, so moving the clock further sends no time-out after the answer.
  EXPECT_FALSE(window.HasTimer(slot->GetRequestId()));
  window.Advance(10000);
  EXPECT_EQ(conn.sent.size(), 4u);
}

TEST_F(PropertyRequest, TimeOutGivesAckFiveAndNothingAfterIt) {
  auto slot = std::make_shared<CPropertyRequestSlot>(conn);
  slot->StartPropertyRequest(7, 0, TRUE, 2, window.Env(source));
  // The thread is inside the source before the clock moves, so the time-out comes while it still
  // works.
  source->WaitEntered(1);
  window.Advance(1999);
  EXPECT_TRUE(conn.sent.empty());
  window.Advance(1);
  EXPECT_EQ(conn.sent, (std::vector<BYTE>{5}));

  source->Release();
  window.WaitPosted(1);
  window.Deliver();
  window.Advance(10000);
  EXPECT_EQ(conn.sent, (std::vector<BYTE>{5}));
}

TEST_F(PropertyRequest, CompletionAfterTheConnectionEndedDoesNothing) {
  // Closed but not yet deleted.
  {
    auto slot = std::make_shared<CPropertyRequestSlot>(conn);
    slot->StartPropertyRequest(7, 0, TRUE, 2, window.Env(source));
    // A finished connection gets nothing, but the completion still disarms the timer.
    conn.finished = TRUE;
    source->Release();
    window.WaitPosted(1);
    window.Deliver();
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_FALSE(window.HasTimer(slot->GetRequestId()));
  }
  // Deleted while the thread runs: its timer goes with it and the completion finds nobody.
  auto slow = std::make_shared<SlowSource>(std::vector<BYTE>{1});
  FakeConnection other;
  int id = 0;
  {
    auto slot = std::make_shared<CPropertyRequestSlot>(other);
    slot->StartPropertyRequest(8, 0, TRUE, 2, window.Env(slow));
    id = slot->GetRequestId();
    slow->WaitEntered(1);
  }
  EXPECT_FALSE(window.HasTimer(id));
  slow->Release();
  window.WaitPosted(1);
  window.Deliver();
  EXPECT_TRUE(other.sent.empty());
}

TEST_F(PropertyRequest, RefusalsAndEmptyResults) {
  struct Case {
    const char* name;
    BOOL sendProperties;
    BOOL sourceOk;
    bool failTimer;
    std::vector<BYTE> atOnce;
    std::vector<BYTE> atEnd;
  };
  // With properties off, 3 is refused at once and no thread starts, so no post is awaited. A
  // failed entry answers 5 only at completion. A timer that cannot be set answers 5 at once, and
  // the completion adds nothing.
  const Case cases[] = {
      {"properties off", FALSE, TRUE, false, {3}, {3}},
      {"entry cannot be built", TRUE, FALSE, false, {}, {5}},
      {"timer cannot be set", TRUE, TRUE, true, {5}, {5}},
  };
  for (const Case& c : cases) {
    FakeConnection target;
    auto slot = std::make_shared<CPropertyRequestSlot>(target);
    auto src = std::make_shared<SlowSource>(std::vector<BYTE>{9}, c.sourceOk);
    window.failTimers = c.failTimer;
    slot->StartPropertyRequest(3, 0, c.sendProperties, 2, window.Env(src));
    EXPECT_EQ(target.sent, c.atOnce) << c.name;
    src->Release();
    if (c.sendProperties) window.WaitPosted(1);
    window.Deliver();
    EXPECT_EQ(target.sent, c.atEnd) << c.name;
    // Each case waits for its thread so that the next case starts with no request running.
    WaitForNoRunningRequests();
  }
}

TEST_F(PropertyRequest, RequestsInFlightAreBounded) {
  std::vector<std::unique_ptr<FakeConnection>> conns;
  std::vector<std::shared_ptr<CPropertyRequestSlot>> slots;
  // With the source blocked, kMaxInFlight requests stay running and the one beyond the bound is
  // refused with 3.
  for (long i = 0; i <= CAsyncPropertyRequest::kMaxInFlight; ++i) {
    conns.push_back(std::make_unique<FakeConnection>());
    slots.push_back(std::make_shared<CPropertyRequestSlot>(*conns.back()));
    slots.back()->StartPropertyRequest(1, 0, TRUE, 30, window.Env(source));
  }
  for (long i = 0; i < CAsyncPropertyRequest::kMaxInFlight; ++i) EXPECT_TRUE(conns[i]->sent.empty());
  EXPECT_EQ(conns.back()->sent, (std::vector<BYTE>{3}));

  // A second request on a connection whose request still runs cannot start either.
  slots[0]->StartPropertyRequest(1, 0, TRUE, 30, window.Env(source));
  // Slot 0's first request sent nothing, so this single 3 is the refusal of its second request.
  EXPECT_EQ(conns[0]->sent, (std::vector<BYTE>{3}));
  source->Release();
}

TEST_F(PropertyRequest, IdsWrapTo11AndSkipIdsStillInUse) {
  const PropsRequest flags;
  // Create with no slot only takes an id, and holding the object keeps that id in use.
  auto held = CAsyncPropertyRequest::Create(nullptr, 1, flags);  // e.g. a request still running
  ASSERT_TRUE(held);
  const int heldId = held->GetRequestId();
  std::vector<int> seen;
  for (int i = 0; i < 40000 && seen.size() < 3; ++i) {
    auto r = CAsyncPropertyRequest::Create(nullptr, 1, flags);
    ASSERT_TRUE(r);
    const int id = r->GetRequestId();
    ASSERT_GE(id, 11);
    ASSERT_LE(id, 32767);
    ASSERT_NE(id, heldId);
    if (id == 32767 || !seen.empty()) seen.push_back(id);
  }
  // After 32767 the ids wrap to 11 and skip the held id. With heldId 12 the run is 32767, 11, 13;
  // with heldId 11 it is 32767, 12, 13.
  const int first = heldId == 11 ? 12 : 11;
  EXPECT_EQ(seen, (std::vector<int>{32767, first, first + 1 == heldId ? first + 2 : first + 1}));
}

TEST_F(PropertyRequest, StaleCompletionOfAReusedIdDoesNotAnswerTheNewerRequest) {
  // An old request times out, its connection goes away, its thread ends and posts; the id is
  // free again and a newer request gets it before the old completion is dispatched.
  auto oldSource = std::make_shared<SlowSource>(std::vector<BYTE>{0x01});
  int oldId = 0;
  {
    FakeConnection oldConn;
    auto oldSlot = std::make_shared<CPropertyRequestSlot>(oldConn);
    // A 1-second time-out, so Advance(1000) answers 5; the old slot and connection go at the end
    // of the scope.
    oldSlot->StartPropertyRequest(1, 0, TRUE, 1, window.Env(oldSource));
    oldId = oldSlot->GetRequestId();
    window.Advance(1000);
    EXPECT_EQ(oldConn.sent, (std::vector<BYTE>{5}));
  }
  oldSource->Release();
  window.WaitPosted(1);
  // The old completion stays queued and undelivered while the ended thread frees its id.
  WaitForNoRunningRequests();
  // Run the counter round until the next request gets the old id.
  const PropsRequest flags;
  for (int i = 0; i < 40000; ++i) {
    auto r = CAsyncPropertyRequest::Create(nullptr, 1, flags);
    // Stops at the id just before oldId (32767 when oldId is 11), so the next request gets oldId.
    if (r->GetRequestId() == (oldId == 11 ? 32767 : oldId - 1)) break;
  }
  auto slot = std::make_shared<CPropertyRequestSlot>(conn);
  slot->StartPropertyRequest(2, 0, TRUE, 30, window.Env(source));
  ASSERT_EQ(slot->GetRequestId(), oldId);

  // The stale completion carries the reused id and reaches the new slot while the new thread is
  // still blocked, so nothing may be sent.
  window.Deliver();  // the old completion
  EXPECT_TRUE(conn.sent.empty());
  source->Release();
  window.WaitPosted(1);
  window.Deliver();
  EXPECT_EQ(conn.sent, (std::vector<BYTE>{1, 0xAA, 0xBB, 2}));
}

TEST_F(PropertyRequest, ConnectionGoneWhileTheThreadWorksIsLogged) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR));
  const std::string line = "Property request thread is still active -> switched to autodelete. (Proto 0x1)";
  // Matches the end of each line, whatever prefix the log adds.
  const auto count = [&] {
    const std::vector<std::string> lines = log.Texts();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0;
    });
  };
  {
    auto slot = std::make_shared<CPropertyRequestSlot>(conn);
    slot->StartPropertyRequest(7, 0, TRUE, 2, window.Env(source));
    // The slot goes while its thread is blocked in the source, which is the one case that is
    // logged.
    source->WaitEntered(1);
  }
  EXPECT_EQ(count(), 1);
  source->Release();
  window.WaitPosted(1);
  WaitForNoRunningRequests();
  // A thread that has ended is not mentioned.
  {
    auto slot = std::make_shared<CPropertyRequestSlot>(conn);
    // The source is already released, so the thread posts and ends before the slot goes.
    slot->StartPropertyRequest(7, 0, TRUE, 2, window.Env(source));
    window.WaitPosted(2);
    WaitForNoRunningRequests();
  }
  EXPECT_EQ(count(), 1);
  // Nor is one whose entry has been answered and that is only ending.
  window.HoldPosts(true);
  {
    auto slot = std::make_shared<CPropertyRequestSlot>(conn);
    slot->StartPropertyRequest(7, 0, TRUE, 2, window.Env(source));
    // With posts held, the thread is still alive inside post when its completion is delivered and
    // the slot goes.
    window.WaitPosted(3);
    window.Deliver();
    EXPECT_EQ(conn.sent, (std::vector<BYTE>{1, 0xAA, 0xBB, 7}));
  }
  EXPECT_EQ(count(), 1);
  window.HoldPosts(false);
  WaitForNoRunningRequests();
}

TEST(PropertyRequestFlags, ParameterBitsToFlagBytes) {
  using Flags = std::array<BYTE, 10>;
  const auto bytes = [](DWORD parameter) {
    const PropsRequest r = PropsRequestFromParameter(parameter);
    Flags out;
    for (int i = 0; i < 10; ++i) out[i] = r[i];
    return out;
  };
  // Bits above the low ten are ignored. Single bits map as 0x001 to flag 9 (ZippedPpd), 0x002 to
  // 1, 0x004 to 0 and 0x200 to 8.
  EXPECT_EQ(bytes(0x3FF), (Flags{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(bytes(0xFFFFFC00u), Flags{});
  EXPECT_EQ(bytes(0x001), (Flags{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(PropsRequestFromParameter(0x001).ZippedPpd, 1);
  EXPECT_EQ(bytes(0x004), (Flags{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(0x002), (Flags{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(0x200), (Flags{0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

}  // namespace
