/*
 * An in-memory file: a byte vector plus a read/write position. Writes past the end grow the
 * vector, with capacity rounded up to multiples of m_growBytes. Seek clamps negative targets to 0,
 * and Close frees the storage.
 */
#include "printers/properties/AdvMemFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/log/DebugLog.h"

void CAdvMemFile::Reserve(std::uint64_t size) {
  if (size > m_data.capacity()) {
    // Rounds up to the grow step: with a step of 1024, a needed size of 1500 reserves 2048.
    m_data.reserve((size + m_growBytes - 1) / m_growBytes * m_growBytes);
  }
}

void CAdvMemFile::Write(const void* data, UINT count) {
  if (count == 0) {
    return;
  }
  const std::uint64_t endPos = m_position + count;
  Reserve(endPos);
  if (endPos > m_data.size()) {
    // After a seek past the end, resize fills the gap with zero bytes before the data is copied.
    m_data.resize(endPos);
  }
  std::memcpy(m_data.data() + m_position, data, count);
  m_position = endPos;
}

std::uint64_t CAdvMemFile::Seek(std::int64_t offset, UINT from) {
  std::int64_t base = 0;
  if (from == current) {
    base = static_cast<std::int64_t>(m_position);
  } else if (from == end) {
    base = static_cast<std::int64_t>(m_data.size());
  }
  const std::int64_t target = base + offset;
  // Targets before 0 become 0, while targets past the end are kept as they are.
  m_position = target < 0 ? 0 : static_cast<std::uint64_t>(target);
  return m_position;
}

void CAdvMemFile::Close() {
  m_data.clear();
  m_data.shrink_to_fit();
  m_position = 0;
}

void CAdvMemFile::CopyFrom(const CAdvMemFile& source) {
  // Copying a file onto itself keeps its data and only resets the position.
  if (&source == this) {
    m_position = 0;
    return;
  }
  Close();
  if (source.m_data.empty()) {
    return;
  }
  try {
    m_data = source.m_data;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "AdvMemFile", "Allocation of %u bytes failed.", static_cast<UINT>(source.m_data.size()));
    throw;
  }
  m_position = 0;
}
