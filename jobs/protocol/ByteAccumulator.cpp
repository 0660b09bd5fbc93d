#include "jobs/protocol/ByteAccumulator.h"

#include <algorithm>

void CByteAccumulator::Start(std::size_t target) {
  m_data.clear();
  m_target = target;
}

void CByteAccumulator::Expect(std::size_t target) { m_target = std::max(target, m_data.size()); }

std::size_t CByteAccumulator::Append(const BYTE* data, std::size_t length) {
  const std::size_t take = std::min(length, GetMissing());
  if (take == 0) {
    return 0;
  }
  m_data.reserve(GetCapacityAfter(take));
  m_data.insert(m_data.end(), data, data + take);
  return take;
}

std::size_t CByteAccumulator::GetCapacityAfter(std::size_t length) const {
  const std::size_t needed = m_data.size() + std::min(length, GetMissing());
  if (needed <= m_data.capacity()) {
    return m_data.capacity();
  }
  // Doubling keeps appends cheap; the unit's size caps it, so nothing is held beyond it.
  return std::min(m_target, std::max(needed, 2 * m_data.capacity()));
}

void CByteAccumulator::Reserve(std::size_t capacity) { m_data.reserve(std::min(capacity, m_target)); }

void CByteAccumulator::Release() {
  m_data.clear();
  m_data.shrink_to_fit();
}
