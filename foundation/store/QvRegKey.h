// CQvRegKey: an open registry key shared by its copies; the last owner closes it. Failures are
// false results with a log line (module "QvRegKey").
#pragma once

#include <string>

#include "foundation/memory/SharedOwner.h"
#include "platform/store/Registry.h"
#include "platform/text/WinTypes.h"

namespace platform {
class Event;
}

void CloseRegKey(HKEY key);

class CQvRegKey : public CWinHandle<HKEY, CloseRegKey> {
 public:
  explicit CQvRegKey(HKEY root = nullptr, const char* subkey = nullptr);
  CQvRegKey(const CQvRegKey&) = default;
  CQvRegKey& operator=(const CQvRegKey&) = default;

  // Opens (or with `create`, creates) the subkey under the root with `access`. A non-zero root
  // and a non-null subkey replace the stored ones. The key held so far is let go first.
  bool Open(bool create, REGSAM access, HKEY root = nullptr, const char* subkey = nullptr);
  // Opens the index-th subkey of this key into `out`. False at the end of the enumeration.
  bool OpenSubKey(DWORD index, CQvRegKey& out, REGSAM access);
  bool DeleteValue(const char* name);
  // Signals `event` once on the next change; to be renewed after each signal.
  bool NotifyChange(bool subtree, DWORD filter, platform::Event* event);

  HKEY GetRoot() const { return m_root; }
  REGSAM GetAccess() const { return m_access; }
  const std::string& GetSubKey() const { return m_subkey; }

 private:
  HKEY m_root = nullptr;
  REGSAM m_access = 0;
  std::string m_subkey;
};
