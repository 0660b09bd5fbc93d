#include "foundation/text/ConvString.h"

#include <cstring>

#include "platform/text/TextConv.h"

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
  if (toMultiByte) {
    const UINT needed = static_cast<UINT>(platform::Utf16Length(m_text) * 4 + 4);
    const UINT size = m_buffer.GetSize();
    if (size < needed || (shrink && size > needed + 1024)) {
      m_buffer.Allocate(needed);
    } else {
      m_buffer.Resize(size, false);  // zero-filled, same size
    }
    std::string converted = m_codePage == CP_UTF8 ? m_text : platform::Utf8ToAnsi(m_text);
    if (m_buffer.GetSize() > 0) {
      std::memcpy(m_buffer.GetData(), converted.data(),
                  std::min<size_t>(converted.size(), m_buffer.GetSize() - 1));
    }
  } else {
    if (m_buffer.GetSize() == 0) {
      Clear();
    } else {
      std::string raw(m_buffer.GetData(), strnlen(m_buffer.GetData(), m_buffer.GetSize()));
      m_text = m_codePage == CP_UTF8 ? raw : platform::AnsiToUtf8(raw);
    }
  }
  m_outOfDate = FALSE;
}

const char* CConvString::GetMultiByte() {
  if (m_outOfDate) {
    Convert(TRUE, TRUE);
  }
  return m_buffer.GetData();
}
