/*
 * Tests that a wait takes one signal and clears it, reports the lowest set index first, and wakes
 * when another thread sets an event.
 */
#include "platform/loop/Event.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(EventTest, AutoResetsAndTheLowestSignalledIndexWins) {
  Event a, b, c;
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(WaitForEvents(all, 3, 0), WAIT_TIMEOUT);
  c.Set();
  b.Set();
  b.Set();  // Setting twice is still one signal.
  // b at index 1 wins over c at index 2, and c stays set for the next wait.
  EXPECT_EQ(WaitForEvents(all, 3, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForEvents(all, 3, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForEvents(all, 3, 10), WAIT_TIMEOUT);

  a.Set();
  a.Reset();
  EXPECT_FALSE(a.Wait(0));

  std::thread setter([&] { c.Set(); });
  EXPECT_EQ(WaitForEvents(all, 3, INFINITE), WAIT_OBJECT_0 + 2);
  setter.join();
}
