// CQvRegValue: one value of a key of the settings store, with its data in the buffer (the buffer's
// size is the data's size in bytes). Failures are false results with a log line (module
// "QvRegValue"); after a failed Query, Set or EnumValue the value holds no data and its type is
// REG_NONE.
#pragma once

#include <optional>
#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/store/Registry.h"
#include "platform/text/WinTypes.h"

class CQvRegValue : public Quorvane::System::Types::CBuffer<unsigned char> {
 public:
  // An empty or null name is the key's default value. The key is not owned; null and the handle
  // of a CQvRegKey that holds no key are no key.
  explicit CQvRegValue(HKEY key = nullptr, const char* name = nullptr);

  // Reads the value's type and data. False, without a log line, when the value is missing.
  bool Query();
  // Writes `length` bytes of `data` (none for 0 or nullptr) with `type`, keeping a copy.
  bool Set(const void* data, UINT length, DWORD type);
  bool SetDWORD(DWORD value);
  // Writes the text (UTF-8 here, UTF-16LE in the store) with its terminating NUL as REG_SZ;
  // nullptr writes a REG_SZ without data.
  bool SetString(const char* text);
  // Reads the index-th value of the key: name, type and data. False past the last value (then
  // PastEnd), and when this value cannot be read (logged with the index and the error): the
  // values behind it may still be read.
  bool EnumValue(DWORD index);
  // After a false EnumValue: there was no value at the index (or no key), as against a value that
  // could not be read.
  bool PastEnd() const { return m_pastEnd; }

  DWORD GetType() const { return m_type; }
  const std::string& GetName() const { return m_name; }
  // The text of a REG_SZ (up to its first NUL), or the strings of a REG_MULTI_SZ each followed by
  // '\0'; nothing for other types (REG_EXPAND_SZ too) or without data. Data stored without its
  // terminating NUL reads as if it had one.
  std::optional<std::string> GetString() const;
  // The first 4 bytes of a REG_DWORD; 0 for other types or fewer bytes.
  DWORD GetDWORD() const;
  // No data, type REG_NONE.
  void Clear();

 private:
  std::string m_name;
  DWORD m_type = REG_NONE;
  HKEY m_key = nullptr;
  bool m_pastEnd = false;
};
