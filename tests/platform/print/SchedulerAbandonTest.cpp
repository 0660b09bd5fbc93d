#include "platform/print/SchedulerAbandon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/print/CupsSpooler.h"
#include "support/PrivateCupsTestSupport.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// A thread bound to the abandon waits on its kept connection for a scheduler that does not answer
// (stopped with SIGSTOP): Abandon ends that wait at once instead of at the request's time-out, and
// the thread's next request fails without asking. A thread that is not bound goes on as before.
TEST(SchedulerAbandonTest, AbandonEndsTheBoundThreadsRequestsAtOnce) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Abandon"));
  CupsSpooler spooler;
  qvtest::FrozenScheduler scheduler(*cups);
  SchedulerAbandon abandon;
  std::promise<void> connected;
  std::promise<void> frozen;
  std::shared_future<void> frozenSeen = frozen.get_future().share();
  bool answeredBefore = false;
  bool first = true;
  bool second = true;
  Clock::time_point firstEnded;
  Clock::duration secondTook{};
  std::thread reader([&] {
    const SchedulerAbandon::Binding binding(abandon);
    answeredBefore = spooler.PrinterExists("Raw_Abandon");
    connected.set_value();
    frozenSeen.wait();
    first = spooler.PrinterExists("Raw_Abandon");
    firstEnded = Clock::now();
    const auto start = Clock::now();
    std::vector<SpoolerPrinter> printers;
    second = spooler.TryEnumPrinters(printers);
    secondTook = Clock::now() - start;
  });
  connected.get_future().wait();
  ASSERT_TRUE(scheduler.Freeze());
  frozen.set_value();
  // The request waits for the scheduler meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto abandoned = Clock::now();
  abandon.Abandon();
  reader.join();
  EXPECT_TRUE(answeredBefore);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // The request's own time-out is 5 s.
  EXPECT_LT(firstEnded - abandoned, std::chrono::seconds(1));
  EXPECT_LT(secondTook, std::chrono::seconds(1));
  scheduler.Thaw();
  EXPECT_TRUE(spooler.PrinterExists("Raw_Abandon"));
}

}  // namespace
}  // namespace platform
