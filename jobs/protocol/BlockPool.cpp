/*
 * The pool and its blocks share one State through shared_ptr, so a block written on another thread
 * still reaches it after the pool is gone. Release offers the block to Keep under the mutex, and
 * TakeKept hands a kept block back out with its share. DropKept and the destructor empty the list;
 * the destructor also closes it, so blocks returned later are freed.
 */
#include "jobs/protocol/BlockPool.h"

#include <utility>

#include "jobs/protocol/JobMemoryBudget.h"

struct CBlockPool::State {
  explicit State(CJobMemoryBudget* b) : budget(b) {}
  CJobMemoryBudget* const budget;
  mutable std::mutex mutex;
  bool closed = false;
  std::vector<Block> kept;
  std::size_t keptBytes = 0;

  // Keeps the block when there is room for it; FALSE when it is the caller's to free.
  bool Keep(Block& block) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || kept.size() >= kMaxKept) return false;
    keptBytes += block.GetCarried();
    kept.push_back(std::move(block));
    return true;
  }
};

// The source is left with no memory and a zero share, so its destructor gives nothing back a
// second time.
CBlockPool::Block::Block(Block&& other) noexcept
    : m_data(std::move(other.m_data)),
      m_capacity(std::exchange(other.m_capacity, 0)),
      m_carried(std::exchange(other.m_carried, 0)),
      m_pool(std::move(other.m_pool)) {}

CBlockPool::Block& CBlockPool::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // The target's own memory and share are freed, not returned to the pool.
    Reset();
    m_data = std::move(other.m_data);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_carried = std::exchange(other.m_carried, 0);
    m_pool = std::move(other.m_pool);
  }
  return *this;
}

CBlockPool::Block::~Block() { Release(); }

void CBlockPool::Block::Release() {
  // A written block goes back to its pool, on the thread that wrote it.
  if (m_data && m_pool) {
    // Keep moves this block, m_pool included, into the list. The local copy keeps the State
    // referenced through the call, and afterwards this block is empty.
    const std::shared_ptr<State> pool = m_pool;
    if (pool->Keep(*this)) return;
  }
  Reset();
}

CBlockPool::Block CBlockPool::Block::Allocate(std::size_t capacity, const std::shared_ptr<State>& pool) {
  Block block;
  // A zero capacity still allocates one byte, so the block tests as present.
  block.m_data.reset(new (std::nothrow) BYTE[capacity > 0 ? capacity : 1]);
  if (block.m_data) {
    block.m_capacity = capacity;
    block.m_pool = pool;
  }
  return block;
}

void CBlockPool::Block::Reset() {
  if (m_carried > 0 && m_pool && m_pool->budget) m_pool->budget->Release(m_carried);
  m_data.reset();
  m_capacity = 0;
  m_carried = 0;
  m_pool.reset();
}

CBlockPool::CBlockPool(CJobMemoryBudget* budget) : m_state(std::make_shared<State>(budget)) {}

CBlockPool::~CBlockPool() {
  {
    // Closing first means blocks that come back later are freed instead of kept.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->closed = true;
  }
  DropKept();
}

CBlockPool::Block CBlockPool::TakeKept(std::size_t size) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // First fit: the first kept block that is large enough is taken, however much larger it is.
  for (auto it = m_state->kept.begin(); it != m_state->kept.end(); ++it) {
    if (it->GetCapacity() >= size) {
      Block block = std::move(*it);
      m_state->kept.erase(it);
      m_state->keptBytes -= block.GetCarried();
      return block;
    }
  }
  return Block();
}

CBlockPool::Block CBlockPool::Allocate(std::size_t capacity) { return Block::Allocate(capacity, m_state); }

std::size_t CBlockPool::DropKept() {
  std::vector<Block> dropped;
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    dropped.swap(m_state->kept);
    bytes = std::exchange(m_state->keptBytes, 0);
  }
  // Freed outside the lock; the pool is not asked to keep them again.
  for (Block& block : dropped) block.Reset();
  return bytes;
}

