// CQvRegKey: an open key of the settings store, shared by its copies; the last owner closes it.
// Failures are false results with a log line (module "QvRegKey").
#pragma once

#include <string>

#include "foundation/memory/SharedOwner.h"
#include "platform/store/Registry.h"
#include "platform/text/WinTypes.h"

// Closes a key of the settings store: the close function of every key held in a CWinHandle.
void CloseRegKey(HKEY key);

class CQvRegKey : public CWinHandle<HKEY, CloseRegKey> {
 public:
  // No key is open yet; `subkey` (nullptr: the root itself) is opened under `root` by Open.
  explicit CQvRegKey(HKEY root = nullptr, const char* subkey = nullptr);
  CQvRegKey(const CQvRegKey&) = default;
  CQvRegKey& operator=(const CQvRegKey&) = default;

  // Opens (with `create`, creates when missing) the subkey under the root with `access`. A
  // non-null root and a non-null subkey replace the stored ones; the key held so far is let go
  // first. A missing key, and a right to write or to create that the store refuses this process,
  // are answers (an information line in the debug log: callers probe for them); any other failure
  // is an error that names the key.
  bool Open(bool create, REGSAM access, HKEY root = nullptr, const char* subkey = nullptr);
  // Opens the index-th subkey of this key into `out`, whose root becomes this key's handle.
  // False, without a log line, past the last subkey.
  bool OpenSubKey(DWORD index, CQvRegKey& out, REGSAM access);
  // False when the value could not be deleted; a missing value is no error (and not logged).
  bool DeleteValue(const char* name);

  HKEY GetRoot() const { return m_root; }
  // The access of the last successful Open; 0 before.
  REGSAM GetAccess() const { return m_access; }
  const std::string& GetSubKey() const { return m_subkey; }

 private:
  // "HKLM\<subkey>" or "HKCU\<subkey>" for the log; the subkey alone below another key.
  std::string GetPath() const;

  HKEY m_root = nullptr;
  REGSAM m_access = 0;
  std::string m_subkey;
};
