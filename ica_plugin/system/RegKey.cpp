/*
 * Opens keys of the settings store and reads one value from a key in two queries: the first learns
 * the value's type and size, the second fills a buffer of that size. Every failure keeps its code
 * as the object's last error and is logged, except a failed read of the unnamed value.
 */
#include "ica_plugin/system/RegKey.h"

#include <cstring>

#include "ica_plugin/log/Logger.h"
#include "platform/text/TextConv.h"

namespace Quorvane::System {
namespace {

const char* RootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKLM";
  if (root == HKEY_CURRENT_USER) return "HKCU";
  return "Unknown";
}

}  // namespace

// Close comes first, so that reopening never leaves the earlier handle open; a root and path given
// here replace the stored ones, so a later Open without them reopens the same key.
bool CRegKey::Open(bool create, REGSAM access, HKEY root, const char* path) {
  constexpr const char* kLogSource = "RegKey";
  Close();
  if (root != nullptr) m_root = root;
  if (path != nullptr) m_path.Assign(path);
  HKEY key = nullptr;
  const LONG result = create ? platform::RegCreateKeyEx(m_root, m_path.c_str(), access, &key)
                             : platform::RegOpenKeyEx(m_root, m_path.c_str(), access, &key);
  // On failure the object stays closed and m_access keeps its earlier value.
  if (result != ERROR_SUCCESS) {
    m_lastError = static_cast<UINT>(result);
    ICA_LOG(kLevelError) << "Opening key " << RootName(m_root) << "\\" << m_path.c_str() << " failed with error "
                         << static_cast<int>(result);
    return false;
  }
  m_key = key;
  m_access = access;
  return true;
}

void CRegKey::Close() {
  if (m_key != nullptr) platform::RegCloseKey(m_key);
  m_key = nullptr;
}

CRegValue::CRegValue(const CRegKey& key, const std::string& name) {
  constexpr const char* kLogSource = "RegValue";
  if (!key.IsOpen()) {
    m_lastError = ERROR_INVALID_PARAMETER;
    return;
  }
  DWORD size = 0;
  LONG result = platform::RegQueryValueEx(key.Handle(), name.c_str(), &m_type, nullptr, &size);
  // An empty value counts as unreadable too: nothing is allocated and the getters see no data.
  if ((result != ERROR_SUCCESS && result != ERROR_MORE_DATA) || size == 0) {
    m_lastError = static_cast<UINT>(result);
    // The unnamed value, asked for with an empty name, fails without a log line.
    if (!name.empty())
      ICA_LOG(kLevelError) << "RegQueryValueEx for '" << name << "' failed with error " << static_cast<int>(result);
    return;
  }
  if (!m_data.Allocate(size)) {
    m_lastError = ERROR_NOT_ENOUGH_MEMORY;
    ICA_LOG(kLevelError) << "Allocation of " << size << " bytes failed";
    return;
  }
  result = platform::RegQueryValueEx(key.Handle(), name.c_str(), &m_type, m_data.GetData(), &size);
  if (result != ERROR_SUCCESS) {
    m_data.Free();
    m_lastError = static_cast<UINT>(result);
    ICA_LOG(kLevelError) << "RegQueryValueEx for " << name << " failed with error " << static_cast<int>(result);
    return;
  }
  // The second query reports the bytes actually written, which can be fewer than the first query's
  // size, so the buffer is resized to them.
  m_data.Resize(size, true);
}

bool CRegValue::GetDWORD(DWORD& value) const {
  // Example: a 4-byte REG_DWORD is copied into `value`; a value of another type or of 8 bytes is
  // refused and `value` is left as it was.
  if (m_type != REG_DWORD || m_data.GetSize() != sizeof(DWORD)) return false;
  std::memcpy(&value, m_data.GetData(), sizeof value);
  return true;
}

bool CRegValue::GetString(std::string& value) const {
  if (m_type != REG_SZ) return false;
  value = platform::Utf16LeBytesToUtf8(m_data.GetData(), m_data.GetSize(), true);
  return true;
}

}  // namespace Quorvane::System
