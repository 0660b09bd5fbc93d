#include "foundation/text/ConvString.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/text/TextConv.h"

namespace {

constexpr UINT kShrinkSlack = 1024;

// UTF-8 as a converter writes it: every sequence that is no character becomes U+FFFD.
std::string WellFormedUtf8(std::string_view text) {
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
}

}  // namespace

CConvString::CConvString(const char* text, UINT codePage)
    : m_text(text != nullptr ? text : ""), m_codePage(codePage) {}

void CConvString::Assign(const char* text) {
  m_text = text != nullptr ? text : "";
  m_outOfDate = TRUE;
}

void CConvString::Clear() {
  m_text.clear();
  m_buffer.Free();
  m_outOfDate = TRUE;
}

void CConvString::Convert(BOOL toMultiByte, BOOL shrink) {
  if (!toMultiByte) {
    if (m_buffer.GetSize() == 0) {
      Clear();
    } else {
      const std::string_view bytes(m_buffer.GetData(), strnlen(m_buffer.GetData(), m_buffer.GetSize()));
      m_text = m_codePage == CP_UTF8 ? WellFormedUtf8(bytes) : platform::AnsiToUtf8(bytes);
    }
    m_outOfDate = FALSE;
    return;
  }
  const std::size_t units = platform::Utf16Length(m_text);
  if (units > (std::numeric_limits<UINT>::max() - 4) / 4) {
    m_buffer.Free();
    return;
  }
  const UINT needed = static_cast<UINT>(units) * 4 + 4;
  const UINT size = m_buffer.GetSize();
  if (size < needed || (shrink && size - needed > kShrinkSlack)) {
    m_buffer.Free();
    if (!m_buffer.Allocate(needed)) {
      return;  // No copy; the next GetMultiByte tries again.
    }
  } else {
    m_buffer.Allocate(size);  // the same array, zeroed
  }
  // At most 3 bytes per UTF-16 character in either code page: the text and its NUL always fit.
  const std::string bytes = m_codePage == CP_UTF8 ? WellFormedUtf8(m_text) : platform::Utf8ToAnsi(m_text);
  std::memcpy(m_buffer.GetData(), bytes.data(), std::min<std::size_t>(bytes.size(), m_buffer.GetSize() - 1));
  m_outOfDate = FALSE;
}

const char* CConvString::GetMultiByte() {
  if (m_outOfDate) {
    Convert(TRUE, TRUE);
  }
  return m_buffer.GetData();
}
