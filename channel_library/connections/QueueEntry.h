// CQueueEntry: one reply block in a channel connection's outgoing queue: a copy of what the engine
// sent in one call, read by the host a part at a time. Blocks are never joined.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/text/WinTypes.h"

class CQueueEntry {
 public:
  // Copies `size` bytes of `data` (std::bad_alloc when they cannot be had).
  CQueueEntry(const BYTE* data, UINT size);

  // The bytes still held (not yet read).
  UINT GetSize() const { return static_cast<UINT>(m_data.size() - m_read); }
  // Copies at most `size` of the held bytes to `buffer` and gives them up; the number copied.
  UINT Take(BYTE* buffer, UINT size);

 private:
  std::vector<BYTE> m_data;
  // What has been read: the held bytes start here (nothing is moved on a partial read).
  std::size_t m_read = 0;
};
