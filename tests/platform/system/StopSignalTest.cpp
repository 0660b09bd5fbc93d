#include "platform/system/StopSignal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"

namespace {

// Each stop reaches the loop once, with its signal; a stop sent while the signals were only held
// waits for the watch instead of ending the process.
TEST(StopSignalTest, HeldStopsReachTheLoopInTurn) {
  platform::StopSignal::Hold();
  ASSERT_EQ(raise(SIGTERM), 0);  // held: still pending, the process lives on

  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  platform::StopSignal stop;
  std::vector<int> seen;
  ASSERT_TRUE(stop.Watch(loop, [&](int signal) { seen.push_back(signal); }));
  ASSERT_TRUE(looptest::PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<int>{SIGTERM});

  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(looptest::PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), SIGINT);

  // After the watch ends a stop stays held and nothing is called.
  stop.Close();
  ASSERT_EQ(raise(SIGTERM), 0);
  loop.PumpPending();
  EXPECT_EQ(seen.size(), 2u);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
}

}  // namespace
