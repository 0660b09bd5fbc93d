#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"
#include "platform/loop/Window.h"

using namespace platform;
using looptest::PumpUntil;

namespace {

struct Recorder : QvWindowObject {
  std::vector<Msg> seen;
  std::function<void(UINT, WPARAM, LPARAM)> extra;
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(Msg{this, message, wParam, lParam});
    if (extra) extra(message, wParam, lParam);
    return static_cast<LRESULT>(message) + 1;
  }
  int Count(UINT message) const {
    int n = 0;
    for (const auto& m : seen) n += m.message == message;
    return n;
  }
};


}  // namespace

TEST(MessageLoopTest, PostsFromThreadsArriveInOrderPerThread) {
  Recorder window;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(QvPostMessage(&window, WM_USER + 1, t, i));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(PumpUntil([&] { return window.seen.size() == kThreads * kEach; }));
  std::vector<LPARAM> next(kThreads, 0);
  for (const auto& m : window.seen) {
    ASSERT_EQ(m.lParam, next[m.wParam]) << "thread " << m.wParam;
    ++next[m.wParam];
  }
}

TEST(MessageLoopTest, SendRunsAtOnceOnOwnThreadAndPostsToDeadWindowsFail) {
  auto window = std::make_unique<Recorder>();
  HWND hwnd = window.get();
  EXPECT_EQ(QvSendMessage(hwnd, WM_USER, 0, 0), static_cast<LRESULT>(WM_USER) + 1);
  EXPECT_EQ(window->seen.size(), 1u);
  LRESULT fromOther = -1;
  std::thread([&] { fromOther = QvSendMessage(hwnd, WM_USER, 0, 0); }).join();
  EXPECT_EQ(fromOther, 0);
  EXPECT_TRUE(QvPostMessage(hwnd, WM_USER + 5, 0, 0));
  window.reset();  // the queued message goes with the window
  EXPECT_FALSE(QvPostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_TRUE(MessageLoop::ForCurrentThread().PumpPending());
}

TEST(MessageLoopTest, TimerTicksCoalesceAndSettingAgainReplaces) {
  Recorder window;
  auto& loop = MessageLoop::ForCurrentThread();
  ASSERT_EQ(window.SetTimer(7, 5), 7u);
  // Several periods pass without pumping: one tick is waiting, not several.
  // (A busy machine may let one more period pass while the pump runs: never a backlog, though.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop.PumpPending();
  EXPECT_GE(window.Count(WM_TIMER), 1);
  EXPECT_LE(window.Count(WM_TIMER), 2);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_TIMER) >= 3; }));
  EXPECT_EQ(window.seen.back().wParam, 7u);

  // Setting id 7 again with a long period replaces the fast timer, dropping its pending tick.
  window.seen.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.PumpPending();  // a tick may already be queued here...
  window.seen.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(window.SetTimer(7, 100000), 7u);  // ...but none of the old timer survives this
  loop.PumpPending();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  loop.PumpPending();
  EXPECT_EQ(window.Count(WM_TIMER), 0);

  ASSERT_EQ(window.SetTimer(8, 5), 8u);
  ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_TIMER) >= 1; }));
  EXPECT_EQ(window.seen.back().wParam, 8u);
  EXPECT_TRUE(window.KillTimer(8));
  EXPECT_FALSE(window.KillTimer(8));
  EXPECT_TRUE(window.KillTimer(7));
}

TEST(MessageLoopTest, IdleRunsAfterEveryMessageIncludingTimerTicks) {
  Recorder window;
  auto& loop = MessageLoop::ForCurrentThread();
  // One line of what happened, in order: "T" for a tick, the idle pass number otherwise.
  std::string events;
  int ticks = 0;
  loop.SetIdleHandler([&](long count) {
    events += std::to_string(count);
    return count < 1 ? TRUE : FALSE;  // asks for one more round, then rests
  });
  window.extra = [&](UINT message, WPARAM, LPARAM) {
    if (message != WM_TIMER) return;
    events += 'T';
    if (++ticks == 3) loop.PostQuit(0);
  };
  QvPostMessage(&window, WM_USER, 0, 0);
  window.SetTimer(1, 20);
  EXPECT_EQ(loop.Run(), 0);
  loop.SetIdleHandler({});
  window.KillTimer(1);
  // Every idle round starts at pass 0 and goes on to pass 1 when nothing arrives; a tick ends
  // the round, and the next round starts at 0 again. A busy machine may deliver a tick before
  // pass 1, or two ticks back to back, so only the order is checked, not the count.
  SCOPED_TRACE(events);
  EXPECT_EQ(events.find("T1"), std::string::npos);  // idle restarts after a tick
  EXPECT_EQ(events.find("11"), std::string::npos);  // pass 1 rests until the next message
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == '1') {
      EXPECT_EQ(events[i - 1], '0');
    }
  }
  // After the first and the second tick idle ran again.
  const size_t first = events.find('T');
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(events.find('0', first), std::string::npos);
  EXPECT_NE(events.find("01"), std::string::npos);
}

TEST(MessageLoopTest, QuitCarriesCodeAndEndsNestedAndOuterPumps) {
  Recorder window;
  auto& loop = MessageLoop::ForCurrentThread();
  int nestedResult = -1;
  bool afterQuitSeen = false;
  window.extra = [&](UINT message, WPARAM, LPARAM) {
    if (message == WM_USER) {
      // A nested pump (as a modal box would run) dispatches the next message, then the quit.
      QvPostMessage(&window, WM_USER + 1, 0, 0);
      std::thread([&] { loop.PostQuit(42); }).join();
      QvPostMessage(&window, WM_USER + 2, 0, 0);
      nestedResult = loop.Run();
    }
    if (message == WM_USER + 2) afterQuitSeen = true;
  };
  QvPostMessage(&window, WM_USER, 0, 0);
  EXPECT_EQ(loop.Run(), 42);
  EXPECT_EQ(nestedResult, 42);
  EXPECT_EQ(window.Count(WM_USER + 1), 1);
  EXPECT_FALSE(afterQuitSeen);
  // The loop runs again after a quit; the message behind the quit is still there.
  loop.PostQuit(3);
  EXPECT_EQ(loop.Run(), 3);
  EXPECT_TRUE(afterQuitSeen);
}

TEST(MessageLoopTest, TasksRunInOrderWithMessages) {
  Recorder window;
  auto& loop = MessageLoop::ForCurrentThread();
  std::vector<int> order;
  window.extra = [&](UINT, WPARAM w, LPARAM) { order.push_back(static_cast<int>(w)); };
  QvPostMessage(&window, WM_USER, 1, 0);
  loop.PostTask([&] { order.push_back(2); });
  QvPostMessage(&window, WM_USER, 3, 0);
  loop.PumpPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MessageLoopTest, WatchesReportReadinessAsWatchBits) {
  MessageLoop& loop = MessageLoop::ForCurrentThread();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Each handler takes what it was told and stops its watch, so that a descriptor that stays
  // ready is not reported again and again.
  std::vector<std::uint32_t> reader, writer;
  std::uint64_t readWatch = 0, writeWatch = 0;
  readWatch = loop.Watch(fds[0], MessageLoop::kWatchRead, [&](std::uint32_t events) {
    reader.push_back(events);
    loop.SetInterest(readWatch, 0);
  });
  writeWatch = loop.Watch(fds[1], MessageLoop::kWatchWrite, [&](std::uint32_t events) {
    writer.push_back(events);
    loop.SetInterest(writeWatch, 0);
  });
  ASSERT_NE(readWatch, 0u);
  ASSERT_NE(writeWatch, 0u);

  // An empty pipe has room to write and nothing to read.
  ASSERT_TRUE(PumpUntil([&] { return !writer.empty(); }));
  EXPECT_EQ(writer, std::vector<std::uint32_t>{MessageLoop::kWatchWrite});
  EXPECT_TRUE(reader.empty());

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return !reader.empty(); }));
  EXPECT_EQ(reader, std::vector<std::uint32_t>{MessageLoop::kWatchRead});
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);

  // A synthetic event reaches the handler with its own bits.
  reader.clear();
  loop.PostWatchEvent(readWatch, 1u << 27);
  ASSERT_TRUE(PumpUntil([&] { return !reader.empty(); }));
  EXPECT_EQ(reader, std::vector<std::uint32_t>{1u << 27});

  // The writer's end is a hang-up for the reader, told even without data.
  reader.clear();
  loop.Unwatch(writeWatch);
  close(fds[1]);
  loop.SetInterest(readWatch, MessageLoop::kWatchRead);
  ASSERT_TRUE(PumpUntil([&] { return !reader.empty(); }));
  EXPECT_EQ(reader, std::vector<std::uint32_t>{MessageLoop::kWatchHangUp});
  loop.Unwatch(readWatch);
  close(fds[0]);
}

// A descriptor stays registered while its interest does not change, and is reported for as long
// as it is ready; a pump inside its own handler does not run the handler again, and once the
// handler has returned the descriptor is reported again if it is still ready.
TEST(MessageLoopTest, ReadyDescriptorIsReportedUntilReadButNeverInsideItsOwnHandler) {
  MessageLoop& loop = MessageLoop::ForCurrentThread();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0, depth = 0, deepest = 0;
  const std::uint64_t watch = loop.Watch(fds[0], MessageLoop::kWatchRead, [&](std::uint32_t) {
    ++calls;
    deepest = std::max(deepest, ++depth);
    // The first call pumps while the byte is still there; the second takes it.
    if (calls == 1) {
      for (int i = 0; i < 5; ++i) loop.PumpPending();
    } else {
      char c;
      EXPECT_EQ(read(fds[0], &c, 1), 1);
    }
    --depth;
  });
  ASSERT_NE(watch, 0u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return calls == 2; }));
  for (int i = 0; i < 5; ++i) loop.PumpPending();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(deepest, 1);

  // Ready again: reported again, with the interest as it was.
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return calls == 3; }));
  loop.Unwatch(watch);
  close(fds[0]);
  close(fds[1]);
}

// Another thread that posts one task at a time, each after the last has run, always wakes the
// waiting loop: no post is left behind a wake-up the loop has already taken.
TEST(MessageLoopTest, PostsOneAtATimeWakeTheWaitingLoopEveryTime) {
  MessageLoop& loop = MessageLoop::ForCurrentThread();
  constexpr int kPosts = 3000;
  std::atomic<int> ran{0};
  std::atomic<bool> over{false};
  int alarm[2];
  ASSERT_EQ(pipe(alarm), 0);
  bool timedOut = false;
  const std::uint64_t watch = loop.Watch(alarm[0], MessageLoop::kWatchRead, [&](std::uint32_t) {
    timedOut = true;
    loop.SetInterest(watch, 0);
  });
  std::thread poster([&] {
    for (int i = 0; i < kPosts && !over; ++i) {
      loop.PostTask([&] { ++ran; });
      while (ran.load() <= i && !over) std::this_thread::yield();
    }
  });
  // A lost wake-up would leave the loop waiting: the alarm ends the wait after a while.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!over) {
      EXPECT_EQ(write(alarm[1], "!", 1), 1);
    }
  });
  while (ran.load() < kPosts && !timedOut) loop.PumpMessage(TRUE);
  over = true;
  poster.join();
  watchdog.join();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ran.load(), kPosts);
  loop.Unwatch(watch);
  close(alarm[0]);
  close(alarm[1]);
}
