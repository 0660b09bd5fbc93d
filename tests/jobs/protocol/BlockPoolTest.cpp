// The blocks of a connection's jobs: written on another thread, they come back to the pool with
// their share of the job memory, a few are kept for the next packets, and every share is given
// back once the blocks are dropped or the pool has gone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "jobs/protocol/BlockPool.h"
#include "jobs/protocol/JobMemoryBudget.h"

TEST(BlockPoolTest, BlocksComeBackFromTheWritersThreadWithTheirShares) {
  constexpr std::size_t kSize = 65536;
  CJobMemoryBudget budget(64 * kSize);
  auto pool = std::make_unique<CBlockPool>(&budget);

  // More blocks than are kept go out, each carrying its share, and come back from a writer.
  std::vector<CBlockPool::Block> out;
  for (std::size_t i = 0; i < CBlockPool::kMaxKept + 3; ++i) {
    ASSERT_TRUE(budget.TryReserve(kSize));
    CBlockPool::Block block = pool->Allocate(kSize);
    ASSERT_TRUE(block);
    block.Carry(kSize);
    out.push_back(std::move(block));
  }
  std::thread writer([&] {
    for (CBlockPool::Block& block : out) block.Release();
  });
  writer.join();
  EXPECT_EQ(budget.GetHeld(), CBlockPool::kMaxKept * kSize);

  // A kept block serves a packet of its size or less, its memory the same as before.
  CBlockPool::Block again = pool->TakeKept(kSize - 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.GetCarried(), kSize);
  EXPECT_FALSE(pool->TakeKept(kSize + 1));

  // One still out when the pool goes gives its share back when it is written.
  pool.reset();
  EXPECT_EQ(budget.GetHeld(), kSize);
  again.Release();
  EXPECT_EQ(budget.GetHeld(), 0u);
}

TEST(BlockPoolTest, DroppedBlocksGiveTheirSharesBack) {
  CJobMemoryBudget budget(1 << 20);
  CBlockPool pool(&budget);
  for (std::size_t size : {1000u, 2000u}) {
    ASSERT_TRUE(budget.TryReserve(size));
    CBlockPool::Block block = pool.Allocate(size);
    block.Carry(size);
  }  // back to the pool
  EXPECT_EQ(budget.GetHeld(), 3000u);
  EXPECT_EQ(pool.DropKept(), 3000u);
  EXPECT_EQ(budget.GetHeld(), 0u);
  EXPECT_FALSE(pool.TakeKept(1));
}
