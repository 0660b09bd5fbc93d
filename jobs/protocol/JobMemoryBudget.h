// CJobMemoryBudget: the memory all connections of the process may hold for job data in flight
// (a packet's compressed data and its inflated block). A connection reserves its packet's memory
// as the packet grows and gives it back once the packet is done; while the budget cannot hold the
// next step, the connection waits. What waiting connections hold is counted as well: when it is
// all that is held, no memory will come free unless one of them gives its job up.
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

  // `bytes` of what is held belong to a connection that starts or stops waiting for more.
  void AddWaiting(std::size_t bytes) { m_waiting.fetch_add(bytes); }
  void RemoveWaiting(std::size_t bytes) { m_waiting.fetch_sub(bytes); }
  // Everything held belongs to connections that wait for more.
  BOOL IsHeldOnlyByWaiting() const { return m_waiting.load() >= m_held.load() ? TRUE : FALSE; }

  std::size_t GetLimit() const { return m_limit; }
  std::size_t GetHeld() const { return m_held.load(); }

 private:
  const std::size_t m_limit;
  std::atomic<std::size_t> m_held{0};
  std::atomic<std::size_t> m_waiting{0};
};
