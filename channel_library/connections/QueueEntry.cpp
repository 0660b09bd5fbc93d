/*
 * Holds a copy of one reply block and hands it out in parts by moving a read offset forward.
 */
#include "channel_library/connections/QueueEntry.h"

#include <algorithm>
#include <cstring>

CQueueEntry::CQueueEntry(const BYTE* data, UINT size) : m_data(data, data + size) {}

UINT CQueueEntry::Take(BYTE* buffer, UINT size) {
  const UINT n = std::min(size, GetSize());
  if (n > 0) std::memcpy(buffer, m_data.data() + m_read, n);
  m_read += n;
  return n;
}
