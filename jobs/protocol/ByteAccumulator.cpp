/*
 * Collects one unit into a single buffer. Append copies bytes in, while GetRoom and Commit let a
 * receive write in place; the capacity is never more than the target.
 */
#include "jobs/protocol/ByteAccumulator.h"

#include <algorithm>
#include <cstring>

void CByteAccumulator::Start(std::size_t target) {
  m_count = 0;
  m_target = target;
}

// Raising the target to the count keeps GetMissing from wrapping below zero.
void CByteAccumulator::Expect(std::size_t target) { m_target = std::max(target, m_count); }

std::size_t CByteAccumulator::Append(const BYTE* data, std::size_t length) {
  const std::size_t take = std::min(length, GetMissing());
  if (take == 0) {
    return 0;
  }
  Reserve(GetCapacityAfter(take));
  std::memcpy(m_data.get() + m_count, data, take);
  m_count += take;
  return take;
}

std::size_t CByteAccumulator::GetCapacityAfter(std::size_t length) const {
  // Example with target 100: from capacity 0, 10 bytes give 10; 5 more give max(15, 20) = 20;
  // growth stops at 100.
  const std::size_t needed = m_count + std::min(length, GetMissing());
  if (needed <= m_capacity) {
    return m_capacity;
  }
  // Doubling keeps appends cheap; the unit's size caps it, so nothing is held beyond it.
  return std::min(m_target, std::max(needed, 2 * m_capacity));
}

void CByteAccumulator::Reserve(std::size_t capacity) {
  capacity = std::min(capacity, m_target);
  if (capacity <= m_capacity) {
    return;
  }
  std::unique_ptr<BYTE[]> grown(new BYTE[capacity]);
  if (m_count > 0) {
    std::memcpy(grown.get(), m_data.get(), m_count);
  }
  m_data = std::move(grown);
  m_capacity = capacity;
}

void CByteAccumulator::Release() {
  m_data.reset();
  m_count = 0;
  m_capacity = 0;
}

BYTE* CByteAccumulator::GetRoom(std::size_t& size, std::size_t beyond) {
  // `beyond` lets a receive go past the unit's end, but never past the capacity already held.
  size = std::min(m_capacity - m_count, GetMissing() + beyond);
  return size > 0 ? m_data.get() + m_count : nullptr;
}

// Bytes written past the unit's end are not counted.
void CByteAccumulator::Commit(std::size_t count) { m_count += std::min(count, GetMissing()); }
