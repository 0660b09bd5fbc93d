// CConvString: a text that keeps a converted 8-bit copy in a chosen code page (65001 UTF-8; 1252,
// and 0 for the server's default code page, both Windows-1252), for replies that carry 8-bit texts.
#pragma once

#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/text/WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

class CConvString {
 public:
  explicit CConvString(const char* text = nullptr, UINT codePage = CP_ACP);

  void Assign(const char* text);
  void Clear();
  // To 8-bit: the buffer holds 4 bytes per UTF-16 character plus 4; it is re-allocated when it is
  // smaller, or with `shrink` when it is more than 1024 bytes larger. From 8-bit: the buffer's
  // text becomes the text (an empty buffer clears the object).
  void Convert(BOOL toMultiByte, BOOL shrink);
  const char* GetMultiByte();

  const std::string& GetText() const { return m_text; }
  UINT GetBufferSize() const { return m_buffer.GetSize(); }
  char* GetBuffer() { return m_buffer.GetData(); }

 private:
  std::string m_text;
  BOOL m_outOfDate = TRUE;
  Quorvane::System::Types::CBuffer<char> m_buffer;
  UINT m_codePage;
};
