// CJobMemoryBudget: the memory all connections of the process may hold for job data in flight
// (a packet's compressed data and its inflated block). A connection reserves a packet's share
// before its data are taken and gives it back once the packet is done; while the budget cannot
// hold it, the connection waits.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/text/WinTypes.h"

class CJobMemoryBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{256} << 20;

  explicit CJobMemoryBudget(std::size_t limit = kDefaultLimit) : m_limit(limit) {}
  CJobMemoryBudget(const CJobMemoryBudget&) = delete;
  CJobMemoryBudget& operator=(const CJobMemoryBudget&) = delete;

  // TRUE when `bytes` more fit under the limit; they are then held until Release.
  BOOL TryReserve(std::size_t bytes);
  void Release(std::size_t bytes);

  std::size_t GetLimit() const { return m_limit; }
  std::size_t GetHeld() const { return m_held.load(); }

 private:
  const std::size_t m_limit;
  std::atomic<std::size_t> m_held{0};
};
