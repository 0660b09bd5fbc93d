// The event-driven worker: its handlers, its stop and its edge cases.
#include "foundation/threads/QvThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Records what the handlers saw; `onEvent` decides what an event does.
class Worker : public CQvThread {
 public:
  ~Worker() override { Stop(); }
  std::function<BOOL(UINT)> onEvent = [](UINT) { return TRUE; };
  std::function<BOOL()> onTimeout = [] { return TRUE; };
  std::mutex lock;
  std::vector<UINT> events;
  std::atomic<int> timeouts{0};
  using CQvThread::SetWaitTimeout;

  std::vector<UINT> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }

 protected:
  BOOL OnEvent(UINT index, platform::Event*) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(index);
    }
    return onEvent(index);
  }
  BOOL OnTimeout() override {
    ++timeouts;
    return onTimeout();
  }
};

template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class QvThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO)); }
  int Count(const std::string& text) const {
    const std::vector<std::string> texts = log.Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(text) != std::string::npos;
    }));
  }
  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
};

TEST_F(QvThreadTest, EventsReachTheirHandlerUntilStopped) {
  Worker worker;
  EXPECT_FALSE(worker.CreateEvents(0));
  ASSERT_TRUE(worker.CreateEvents(3));
  EXPECT_EQ(worker.GetEventCount(), 3u);
  EXPECT_EQ(worker.GetEvent(3), nullptr);
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start());
  EXPECT_FALSE(worker.CreateEvents(5));  // not while running
  EXPECT_EQ(worker.GetEventCount(), 3u);
  EXPECT_TRUE(worker.IsRunning());
  worker.GetEvent(2)->Set();
  ASSERT_TRUE(Eventually([&] { return worker.Events().size() == 1; }));
  worker.GetEvent(0)->Set();
  ASSERT_TRUE(Eventually([&] { return worker.Events().size() == 2; }));
  EXPECT_EQ(worker.Events(), (std::vector<UINT>{2, 0}));
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.GetEventCount(), 0u);  // a restart needs its events again
  EXPECT_EQ(Count("Event waiting thread started."), 1);
  EXPECT_EQ(Count("Event waiting thread goes down."), 1);

  // Without CreateEvents the worker waits for its stop event alone.
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(worker.GetEventCount(), 0u);
  EXPECT_EQ(worker.GetEvent(0), nullptr);
  EXPECT_TRUE(worker.IsRunning());
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
}

TEST_F(QvThreadTest, HandlerEndsTheWorkerAndTimeoutsArrive) {
  Worker worker;
  worker.SetWaitTimeout(5);
  worker.onTimeout = [&] { return worker.timeouts < 3 ? TRUE : FALSE; };
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(Eventually([&] { return !worker.IsRunning(); }));
  EXPECT_EQ(worker.timeouts, 3);
  const auto start = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(Count("did not end within"), 0);
}

TEST_F(QvThreadTest, WorkerCannotStopItselfAndASlowHandlerIsWaitedFor) {
  Worker worker;
  ASSERT_TRUE(worker.CreateEvents(1));
  std::atomic<bool> finished{false};
  worker.onEvent = [&](UINT) {
    if (worker.Events().size() == 1) {
      worker.Stop();  // refused: the worker goes on
      return TRUE;
    }
    std::this_thread::sleep_for(1300ms);
    finished = true;
    return TRUE;
  };
  ASSERT_TRUE(worker.Start());
  worker.GetEvent(0)->Set();
  ASSERT_TRUE(Eventually([&] { return worker.Events().size() == 1; }));
  // The event is counted before the handler's refused stop has written its line.
  EXPECT_TRUE(Eventually([&] { return Count("Thread is not allowed to kill itself.") == 1; }));
  EXPECT_TRUE(worker.IsRunning());
  worker.GetEvent(0)->Set();
  ASSERT_TRUE(Eventually([&] { return worker.Events().size() == 2; }));
  worker.Stop();
  // The handler ran to its end: the worker was waited for, not killed.
  EXPECT_TRUE(finished);
  // What the log says is what happened: the stop waited, and the worker ended of its own.
  EXPECT_EQ(Count("A worker thread did not end within 1000 ms of its stop: its handler is still running"), 1);
  EXPECT_EQ(Count("nothing is terminated"), 1);
  EXPECT_EQ(Count("The worker thread ended "), 1);
  EXPECT_FALSE(worker.IsRunning());
}

// A worker that deletes its own object from a handler.
class SelfDeleting : public CQvThread {
 public:
  explicit SelfDeleting(std::atomic<bool>& gone) : m_gone(gone) {}
  ~SelfDeleting() override { m_gone = true; }

 protected:
  BOOL OnEvent(UINT, platform::Event*) override {
    delete this;
    return TRUE;  // the loop must end without looking at the freed object
  }

 private:
  std::atomic<bool>& m_gone;
};

TEST_F(QvThreadTest, ObjectDestroyedByItsOwnWorker) {
  std::atomic<bool> gone{false};
  auto* worker = new SelfDeleting(gone);
  ASSERT_TRUE(worker->CreateEvents(1));
  ASSERT_TRUE(worker->Start());
  worker->GetEvent(0)->Set();
  ASSERT_TRUE(Eventually([&] { return gone && Count("Event waiting thread goes down.") == 1; }));
  EXPECT_EQ(Count("Thread is not allowed to kill itself."), 0);
}

}  // namespace
