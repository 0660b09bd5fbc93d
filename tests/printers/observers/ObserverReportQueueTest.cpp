// The quiet period of the printer observation, driven with explicit times.
#include <gtest/gtest.h>

#include "printers/observers/ObserverReportQueue.h"

namespace {

using namespace std::chrono_literals;
using Queue = CObserverReportQueue;
const Queue::TimePoint t0{};

}  // namespace

// Changes of two printers come out in the order of their first report, a printer's repeated
// changes as one; the period ends 6 s after the last new report, not earlier.
TEST(ObserverReportQueueTest, DeliversEachPrinterOnceInOrderAfterTheQuietPeriod) {
  Queue queue;
  EXPECT_FALSE(queue.Deadline());
  queue.Changed({1, "A", ""}, t0);
  for (int i = 0; i < 10; ++i) queue.Changed({2, "B", ""}, t0 + 1s);
  EXPECT_FALSE(queue.Changed({1, "A", ""}, t0 + 5s));  // merged: does not prolong the period
  ASSERT_TRUE(queue.Deadline());
  EXPECT_EQ(*queue.Deadline(), t0 + 7s);
  EXPECT_TRUE(queue.TakeDue(t0 + 6999ms).Empty());
  const Queue::Batch batch = queue.TakeDue(t0 + 7s);
  ASSERT_EQ(batch.changes.size(), 2u);
  EXPECT_EQ(batch.changes[0].name, "A");
  EXPECT_EQ(batch.changes[1].name, "B");
  EXPECT_FALSE(queue.Deadline());
}

// A rename chain A -> B -> C is kept in order; the same printer under another name is another entry.
TEST(ObserverReportQueueTest, RenamesStayInOrder) {
  Queue queue;
  queue.Changed({5, "A", "B"}, t0);
  queue.Changed({5, "B", "C"}, t0 + 1s);
  queue.Changed({5, "A", "B2"}, t0 + 2s);  // the queued A entry takes the newer name
  const Queue::Batch batch = queue.TakeDue(t0 + 20s);
  ASSERT_EQ(batch.changes.size(), 2u);
  EXPECT_EQ(batch.changes[0].newName, "B2");
  EXPECT_EQ(batch.changes[1].name, "B");
  EXPECT_EQ(batch.changes[1].newName, "C");
}

// Reports that keep coming every few seconds are delivered 30 s after the first at the latest.
TEST(ObserverReportQueueTest, ContinuousReportsAreCappedAtThirtySeconds) {
  Queue queue;
  queue.Added(t0);
  for (int s = 5; s <= 40; s += 5) {
    if (t0 + std::chrono::seconds(s) >= t0 + 30s) break;
    queue.Removed(t0 + std::chrono::seconds(s));
    queue.Changed({static_cast<UINT>(s), "P" + std::to_string(s), ""}, t0 + std::chrono::seconds(s));
  }
  EXPECT_EQ(*queue.Deadline(), t0 + 30s);
  const Queue::Batch batch = queue.TakeDue(t0 + 30s);
  EXPECT_TRUE(batch.added);
  EXPECT_TRUE(batch.removed);
  EXPECT_EQ(batch.changes.size(), 5u);
  // A new period starts with the next report.
  queue.Added(t0 + 31s);
  EXPECT_EQ(*queue.Deadline(), t0 + 37s);
}
