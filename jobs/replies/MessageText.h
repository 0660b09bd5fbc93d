// The text of command 3 (a message for the user), collected over as many receives as the peer
// needs, in Windows-1252 (the 8-bit code page of the server's texts).
#pragma once

#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

class CMessageText {
 public:
  // Longest text accepted; a longer one is refused at the header.
  static constexpr UINT kMaxLength = 64 * 1024;

  // Prepares for `length` bytes of text of the given type (the header's Parameter). FALSE when
  // the length is above kMaxLength (nothing is allocated).
  BOOL Begin(UINT length, int type);
  // Copies what still belongs to the text; bytes beyond it are dropped. Returns the bytes taken.
  UINT Receive(const BYTE* data, UINT length);
  // TRUE once all announced bytes are there (at once for an empty text).
  BOOL IsComplete() const { return m_active && m_count == m_buffer.size(); }
  // The text converted to UTF-8, stopping at the first NUL; frees the buffer.
  std::string TakeText();

  int GetType() const { return m_type; }
  UINT GetCount() const { return m_count; }

 private:
  std::vector<BYTE> m_buffer;
  UINT m_count = 0;
  int m_type = 0;
  bool m_active = false;
};
