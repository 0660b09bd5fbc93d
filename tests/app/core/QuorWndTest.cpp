#include <gtest/gtest.h>

#include <chrono>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"

// The hidden window without connections: a property-request time-out that nobody claims is
// killed, SC_CLOSE ends the loop, and message boxes only answer with the suppressed answer.
TEST(QuorWndTest, UnclaimedTimerIsKilledAndCloseQuits) {
  CQvnclntAppImp core;
  CQuorWnd window(core);
  auto& loop = platform::MessageLoop::ForCurrentThread();
  ASSERT_EQ(window.SetTimer(11, 5), 11u);
  ASSERT_EQ(window.SetTimer(TRASH_TIMER_ID, 5), TRASH_TIMER_ID);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  looptest::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
  // The first tick found no connection with request 11 and killed it; timer 1 runs on.
  EXPECT_FALSE(window.KillTimer(11));
  EXPECT_TRUE(window.KillTimer(TRASH_TIMER_ID));

  QvPostMessage(&window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(loop.Run(), 0);

  EXPECT_EQ(window.ShowMessageBox("Could not write configuration.", "Error", 0x10, 0, 7), 7);
  EXPECT_EQ(window.ShowMessageBoxNoCaption("Operation is not allowed.", 0x10, 0, 1), 1);
}
