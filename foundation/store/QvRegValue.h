// CQvRegValue: one registry value with its data in a buffer (the buffer's size is the data's size
// in bytes). Failures are false results with a log line (module "QvRegValue"); after a failed
// Query, Set or EnumValue the value holds no data and its type is REG_NONE.
#pragma once

#include <optional>
#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/store/Registry.h"
#include "platform/text/WinTypes.h"

class CQvRegValue : public Quorvane::System::Types::CBuffer<unsigned char> {
 public:
  // An empty or null name is the key's default value. The key is not owned.
  explicit CQvRegValue(HKEY key = nullptr, const char* name = nullptr);

  bool Query();
  bool Set(const void* data, UINT length, DWORD type);
  bool SetDWORD(DWORD value);
  // Writes the text with its terminating NUL as REG_SZ; nullptr writes a REG_SZ without data.
  bool SetString(const char* text);
  // Reads the index-th value of the key (name, type and data). False at the end, silently.
  bool EnumValue(DWORD index);

  DWORD GetType() const { return m_type; }
  const std::string& GetName() const { return m_name; }
  // The text of a REG_SZ, or the strings of a REG_MULTI_SZ each followed by '\0'; nothing for
  // other types or no data. Data stored without its terminating NUL reads as if it had one.
  std::optional<std::string> GetString() const;
  // The number of a REG_DWORD of exactly 4 bytes, else 0.
  DWORD GetDWORD() const;
  void Clear();

  HKEY GetKey() const { return m_key; }
  void SetKey(HKEY key) { m_key = key; }

 private:
  bool Fill(const BYTE* data, UINT length);

  std::string m_name;
  DWORD m_type = REG_NONE;
  HKEY m_key = nullptr;
};
