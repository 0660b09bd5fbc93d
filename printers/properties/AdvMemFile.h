// CAdvMemFile: a growable memory file holding one printer-properties entry while it is built,
// cached and sent.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text/WinTypes.h"

class CAdvMemFile {
 public:
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  explicit CAdvMemFile(UINT growBytes = 1024) : m_growBytes(growBytes == 0 ? 1024 : growBytes) {}

  void Write(const void* data, UINT count);
  std::uint64_t Seek(std::int64_t offset, UINT from);
  void SeekToBegin() { m_position = 0; }
  std::uint64_t GetLength() const { return m_data.size(); }
  // Discards the contents.
  void Close();
  const BYTE* GetData() const { return m_data.data(); }

  // Deep copy of `source`; the destination is emptied first and its position is 0 afterwards.
  // Throws std::bad_alloc (after logging) when the copy cannot be allocated.
  void CopyFrom(const CAdvMemFile& source);

 private:
  void Reserve(std::uint64_t size);

  std::vector<BYTE> m_data;
  std::uint64_t m_position = 0;
  UINT m_growBytes;
};
