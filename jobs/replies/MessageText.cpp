/*
 * Begin arms a zeroed buffer of the announced length, Receive fills it in order, and TakeText
 * converts it and disarms it, so later Receive calls take nothing until the next Begin.
 */
#include "jobs/replies/MessageText.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text/TextConv.h"

BOOL CMessageText::Begin(UINT length, int type) {
  m_buffer.clear();
  m_count = 0;
  m_type = type;
  // The old state is reset before the length check, so a refused Begin leaves the text inactive
  // and empty.
  m_active = false;
  if (length > kMaxLength) {
    return FALSE;
  }
  m_buffer.assign(length, 0);
  m_active = true;
  return TRUE;
}

UINT CMessageText::Receive(const BYTE* data, UINT length) {
  if (!m_active || data == nullptr) {
    return 0;
  }
  // Takes only what is still missing: with 10 bytes announced and 7 received, a 5-byte chunk gives
  // 3.
  const UINT take = std::min<UINT>(length, static_cast<UINT>(m_buffer.size()) - m_count);
  if (take > 0) {
    std::memcpy(m_buffer.data() + m_count, data, take);
    m_count += take;
  }
  return take;
}

std::string CMessageText::TakeText() {
  const auto* chars = reinterpret_cast<const char*>(m_buffer.data());
  const std::size_t n = std::find(m_buffer.begin(), m_buffer.end(), BYTE{0}) - m_buffer.begin();
  std::string text = platform::AnsiToUtf8(std::string_view(chars, n));
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_active = false;
  return text;
}
