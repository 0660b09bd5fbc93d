/*
 * Wraps one value of a settings-store key in a byte buffer whose size is always the data's size.
 * Query asks the store for the size first and then reads into a buffer of that size, again while
 * the value keeps growing. Set copies the bytes into the buffer before writing them, so the object
 * keeps what it stored. EnumValue reads the index-th value, starting with a 256-byte guess.
 * GetString and GetDWORD read the buffer according to the stored type. Once a key is present, each
 * read or write clears the buffer first.
 */
#include "foundation/store/QvRegValue.h"

#include <cstring>

#include "foundation/log/DebugLog.h"
#include "foundation/store/QvRegKey.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kModule = "QvRegValue";
// The first data size EnumValue tries; larger data makes the store report its size, and the loop
// allocates that.
constexpr UINT kFirstEnumBuffer = 256;

// Null, and the handle of a key wrapper that holds no key, are no key.
bool IsKey(HKEY key) { return !WinHandleTraits<HKEY, CloseRegKey>::IsEmpty(key); }

}  // namespace

CQvRegValue::CQvRegValue(HKEY key, const char* name)
    : m_name(name != nullptr ? name : ""), m_key(key) {}

void CQvRegValue::Clear() {
  Free();
  m_type = REG_NONE;
}

bool CQvRegValue::Query() {
  if (!IsKey(m_key)) {
    return false;
  }
  Clear();
  DWORD type = REG_NONE;
  DWORD size = 0;
  // With no data pointer, only the type and the size come back.
  LONG rc = platform::RegQueryValueEx(m_key, m_name.c_str(), &type, nullptr, &size);
  // The value may grow between the size query and the read: then again with the new size.
  while (rc == ERROR_SUCCESS && size > 0) {
    // A value that exists but has no data leaves size 0 and skips the loop: Query then returns
    // true with the type and an empty buffer.
    if (!Allocate(size)) {
      LogMessage(LOG_ERROR, kModule, "Allocation of %u bytes failed.", static_cast<unsigned>(size));
      Clear();
      return false;
    }
    // On ERROR_MORE_DATA `size` now holds the larger size, and the loop allocates that.
    rc = platform::RegQueryValueEx(m_key, m_name.c_str(), &type, GetData(), &size);
    if (rc == ERROR_SUCCESS) {
      // Cuts the buffer to the bytes actually returned, which may be fewer than were allocated.
      Resize(size, true);
      break;
    }
    if (rc == ERROR_MORE_DATA) {
      rc = ERROR_SUCCESS;
    }
  }
  if (rc != ERROR_SUCCESS) {
    Clear();
    // A missing value is an answer callers probe for, so it is not logged.
    if (rc != ERROR_FILE_NOT_FOUND) {
      LogMessage(LOG_ERROR, kModule, "RegQueryValueEx failed with error %d.", static_cast<int>(rc));
    }
    return false;
  }
  m_type = type;
  return true;
}

bool CQvRegValue::Set(const void* data, UINT length, DWORD type) {
  if (!IsKey(m_key)) {
    return false;
  }
  Clear();
  // With nullptr or 0 the buffer stays empty, and a value with no data is written.
  if (data != nullptr && length > 0) {
    if (!Allocate(length)) {
      LogMessage(LOG_ERROR, kModule, "Allocation of %u bytes failed.", length);
      return false;
    }
    std::memcpy(GetData(), data, length);
  }
  const LONG rc = platform::RegSetValueEx(m_key, m_name.c_str(), type, GetData(), GetSize());
  if (rc != ERROR_SUCCESS) {
    // The object must not hold data the store refused.
    Clear();
    LogMessage(LOG_ERROR, kModule, "RegSetValue failed with error %u: %s.", static_cast<unsigned>(rc),
               platform::RegErrorCause(m_key, rc).c_str());
    return false;
  }
  m_type = type;
  return true;
}

// The 4 bytes in the machine's byte order.
bool CQvRegValue::SetDWORD(DWORD value) { return Set(&value, sizeof value, REG_DWORD); }

bool CQvRegValue::SetString(const char* text) {
  if (text == nullptr) {
    return Set(nullptr, 0, REG_SZ);
  }
  // The NUL is part of the bytes: "ab" becomes 61 00 62 00 00 00, six bytes.
  const std::string bytes = platform::Utf8ToUtf16LeBytes(text, true);
  return Set(bytes.data(), static_cast<UINT>(bytes.size()), REG_SZ);
}

bool CQvRegValue::EnumValue(DWORD index) {
  // Set before the key check, so "no key" also counts as past the end.
  m_pastEnd = true;
  if (!IsKey(m_key)) {
    return false;
  }
  m_pastEnd = false;
  Clear();
  DWORD size = kFirstEnumBuffer;
  for (;;) {
    if (!Allocate(size)) {
      LogMessage(LOG_ERROR, kModule, "Allocation of %u bytes failed.", static_cast<unsigned>(size));
      Clear();
      return false;
    }
    std::string name;
    DWORD type = REG_NONE;
    const LONG rc = platform::RegEnumValue(m_key, index, &name, &type, GetData(), &size);
    // Only a larger reported size repeats the loop. Otherwise the error is handled below, so the
    // loop never repeats with the same size.
    if (rc == ERROR_MORE_DATA && size > GetSize()) {
      continue;  // Again with the size the store reported.
    }
    if (rc != ERROR_SUCCESS) {
      Clear();
      // Tells the end of the values apart from a value that could not be read.
      m_pastEnd = rc == ERROR_NO_MORE_ITEMS;
      if (!m_pastEnd) {
        LogMessage(LOG_ERROR, kModule, "RegEnumValue of value %u failed with error %d.", static_cast<unsigned>(index),
                   static_cast<int>(rc));
      }
      return false;
    }
    Resize(size, true);
    // The object now names the enumerated value, so a later Query or Set acts on it.
    m_name = name;
    m_type = type;
    return true;
  }
}

std::optional<std::string> CQvRegValue::GetString() const {
  if ((m_type != REG_SZ && m_type != REG_MULTI_SZ) || GetSize() == 0) {
    return std::nullopt;
  }
  // Bounded by the data's size: what was stored without its NUL ends where the data ends.
  std::string text = platform::Utf16LeBytesToUtf8(GetData(), GetSize(), m_type == REG_SZ);
  if (m_type == REG_MULTI_SZ) {
    // Trailing NULs shrink to one: "a\0b\0\0\0" becomes "a\0b\0".
    while (text.size() >= 2 && text[text.size() - 1] == '\0' && text[text.size() - 2] == '\0') {
      text.pop_back();  // One NUL after the last string.
    }
    // Only NULs gives an empty string, not nullopt.
    if (text.find_first_not_of('\0') == std::string::npos) {
      text.clear();  // No strings at all.
    } else if (text.back() != '\0') {
      text.push_back('\0');
    }
  }
  return text;
}

DWORD CQvRegValue::GetDWORD() const {
  // Fewer than 4 bytes read as 0 instead of reading past the data.
  if (m_type != REG_DWORD || GetSize() < sizeof(DWORD)) {
    return 0;
  }
  DWORD value = 0;
  std::memcpy(&value, GetData(), sizeof value);
  return value;
}
