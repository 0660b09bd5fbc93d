// CBlockPool: the inflated blocks of one connection's jobs, used again packet after packet. A block
// handed to the document's thread carries its share of the job memory with it; once written it
// comes back to the pool (on that thread) with its share, and the next packet takes it without
// allocating or reserving anything. The pool keeps only a few blocks, and none once the job has
// ended; what it does not keep is freed and its share given back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text/WinTypes.h"

class CJobMemoryBudget;

class CBlockPool {
  struct State;

 public:
  // Blocks kept for the next packets, at most.
  static constexpr std::size_t kMaxKept = 4;

  // One block: its memory, not cleared (every byte is written by the inflation), and the share of
  // the budget it carries (0 while its owner accounts for it).
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    BYTE* Get() const { return m_data.get(); }
    std::size_t GetCapacity() const { return m_capacity; }
    explicit operator bool() const { return m_data != nullptr; }
    // Memory of `capacity` bytes for this pool (null: none), carrying no share.
    static Block Allocate(std::size_t capacity, const std::shared_ptr<State>& pool);
    // The block takes `share` bytes of its owner's reservation with it (or gives it to its owner).
    void Carry(std::size_t share) { m_carried = share; }
    std::size_t GetCarried() const { return m_carried; }
    // Frees the memory and gives the share carried back.
    void Reset();
    // Back to its pool with the share it carries when the pool keeps it; otherwise Reset.
    void Release();

   private:
    friend class CBlockPool;
    std::unique_ptr<BYTE[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_carried = 0;
    std::shared_ptr<State> m_pool;
  };

  explicit CBlockPool(CJobMemoryBudget* budget);
  // Blocks still out are freed when they come back.
  ~CBlockPool();
  CBlockPool(const CBlockPool&) = delete;
  CBlockPool& operator=(const CBlockPool&) = delete;

  // A kept block of at least `size` bytes with the share it carries, or an empty one.
  Block TakeKept(std::size_t size);
  // A new block of `capacity` bytes (empty when there is no memory); its owner accounts for it.
  Block Allocate(std::size_t capacity);
  // Frees the kept blocks and gives their shares back; the number of bytes given back.
  std::size_t DropKept();

 private:
  std::shared_ptr<State> m_state;
};
