// CConvString: a text (UTF-8, as every text inside the program) that keeps a converted 8-bit copy
// in a chosen code page, for the peers that take 8-bit texts. Code page 65001 is UTF-8; every
// other (0, the ANSI code page of the server's texts, and 1252) is Windows-1252.
#pragma once

#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/text/WinTypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

class CConvString {
 public:
  // nullptr is the empty text. No 8-bit copy yet.
  explicit CConvString(const char* text = nullptr, UINT codePage = CP_ACP);

  // Replaces the text; the 8-bit copy is out of date.
  void Assign(const char* text);
  // The empty text without an 8-bit buffer.
  void Clear();
  // To 8-bit: the buffer holds 4 bytes per UTF-16 character of the text plus 4; it is allocated
  // again when it is smaller, or with `shrink` when it is more than 1024 bytes larger, and holds
  // the converted text with its NUL. From 8-bit: the buffer's text (up to its NUL) becomes the
  // text; no buffer clears the object. The copy is up to date afterwards.
  void Convert(BOOL toMultiByte, BOOL shrink);
  // The 8-bit copy, NUL-terminated, converted first when out of date; nullptr when its buffer
  // could not be allocated.
  const char* GetMultiByte();

  const std::string& GetText() const { return m_text; }
  // The size of the 8-bit buffer in bytes: the bound of the copy GetMultiByte returns.
  UINT GetBufferSize() const { return m_buffer.GetSize(); }

 private:
  std::string m_text;
  BOOL m_outOfDate = TRUE;
  Quorvane::System::Types::CBuffer<char> m_buffer;
  UINT m_codePage;
};
