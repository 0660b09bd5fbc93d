// CMyRegistry: one store of the client settings, the key "SOFTWARE\Quorvane\Client" under the
// machine root (1) or the user root (2), with typed reads that fall back to a default.
#pragma once

#include <string>

#include "platform/store/Registry.h"
#include "platform/text/WinTypes.h"

class CMyRegistry {
 public:
  CMyRegistry();
  virtual ~CMyRegistry();
  CMyRegistry(const CMyRegistry&) = delete;
  CMyRegistry& operator=(const CMyRegistry&) = delete;

  // 0, or the error of the last open attempt when not even read access succeeded (also when
  // the root cannot be selected: then the store is marked failed and nothing is open).
  virtual LONG Open(int root);
  virtual BOOL ValueExists(const char* name);
  virtual DWORD GetProfileInt(const char* name, int defaultValue);
  virtual BOOL WriteProfileInt(const char* name, DWORD value);
  // Reads a string (or multi-string: its strings separated by '\0', ending in two '\0') into
  // `out` as UTF-8, at most `room` UTF-16 characters including the terminating NUL. Returns the
  // characters read including the NUL; when `room` is too small, `out` holds the text cut to
  // fit and the count is that of the cut text, never more than `room`. A missing value gives the
  // default (cut to fit) and its length including its NUL. Data stored without its terminating
  // NUL reads as if it had one.
  virtual UINT GetProfileString(const char* name, const char* defaultValue, std::string& out,
                                UINT room);
  // The room in UTF-16 characters, terminating NULs included, that GetProfileString needs to
  // read the whole string value; 0 when there is no string value of that name.
  virtual UINT GetProfileStringLength(const char* name);
  // A text writes a REG_SZ; nullptr deletes the value.
  virtual BOOL WriteProfileString(const char* name, const char* text);
  // Deletes the Client key with its values and creates it again empty, open for writing. The key
  // must have no subkeys. FALSE when any step fails; then nothing is open until the next Open.
  virtual BOOL DeleteClientKey();
  virtual BOOL DeleteValue(const char* name);
  virtual BOOL IsOpen();
  virtual BOOL SelectRoot(int root);
  virtual void CreateKey(const char* subkey, BOOL create);

  // The values of the open key by index and the writing of one value as it stands (type and
  // bytes unchanged), for copying a whole key; ERROR_INVALID_HANDLE when nothing is open.
  LONG MyRegEnumValue(DWORD index, std::string* name, DWORD* type, BYTE* data, DWORD* size);
  LONG MyRegSetValue(const char* name, DWORD type, const BYTE* data, DWORD size);

  BOOL IsWritable() const { return m_writable; }
  BOOL IsFailed() const { return m_failed; }
  void SetFailed(BOOL failed) { m_failed = failed; }

 protected:
  BOOL m_writable = FALSE;
  BOOL m_failed = FALSE;
  HKEY m_key = nullptr;
  HKEY m_root = nullptr;

 private:
  void CloseKey();
  LONG m_selectError = ERROR_SUCCESS;
};
