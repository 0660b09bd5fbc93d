// The settings store that stands in for the registry: one SQLite database per root (machine and
// user), hierarchical keys with case-insensitive names, values with their registry type numbers and
// their bytes as the registry holds them (strings as UTF-16LE with their NUL).
//
// Key and value names are UTF-8 (names compare without regard to ASCII case). Results are the
// registry's error numbers (platform/WinTypes.h). Every function is safe to call from several
// threads and several processes at once. A process made by fork without exec may use the store
// only when its parent held no open transaction at the time of the fork.
#pragma once

#include <string>

#include "platform/text/WinTypes.h"

struct RegKeyObject;
using HKEY = RegKeyObject*;

extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

namespace platform {

// Where the databases live: $QV_REGISTRY_DIR (machine.db and user.db in it) when set, else
// /var/lib/quorvane/machine.db (owned by root, readable by all) and
// $XDG_DATA_HOME or ~/.local/share/quorvane/user.db. Every call looks for them there; keys opened
// before the place changed must not be used after.
std::string RegistryMachineDatabasePath();
std::string RegistryUserDatabasePath();

// Empty when the machine database is missing (it is created at the first write) or reads whole as
// a settings store; else why it cannot be used ("file is not a database", ...), with the way out:
// the values whose data cannot be read and the qvreg command that deletes each (which mends the
// store), or else to save what can be read, move the file aside and import it into a new store. A
// damaged store is never replaced by an empty one: what it held (ports, addresses, printer IDs)
// would be lost without a word.
std::string RegistryMachineDatabaseDamage();

// What `error` from an operation on the store that holds `key` (a root, or a key opened in it)
// means, with that store's file: "No space left on device (/var/lib/quorvane/machine.db)".
std::string RegErrorCause(HKEY key, LONG error);

// Opening with any write right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, ...) gives ERROR_ACCESS_DENIED
// when this process may not write the root's database; reading is allowed to everyone who may
// read the file. A store that does not exist yet and cannot be created gives why (ERROR_DISK_FULL,
// ERROR_ACCESS_DENIED); writes on a full disk give ERROR_DISK_FULL.
//
// A write that meets a damaged part of the file which SQLite cannot free (the data of the value
// replaced or deleted, or of a value of the key deleted) rebuilds the database from every row that
// can still be read, and then succeeds: the file is replaced by a whole one, keys opened before
// stay valid, and any other value whose data could not be read is left out and named on stderr.
// Not inside a RegTransaction, whose writes fail there as before.
LONG RegOpenKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result);
LONG RegCreateKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result,
                    DWORD* disposition = nullptr);
LONG RegCloseKey(HKEY key);

// Size probing as the registry does it: data == nullptr asks for the size; a buffer that is too
// small gives ERROR_MORE_DATA with *size set to the size needed. The bytes come back exactly as
// stored: a string is terminated only when it was written with its NUL.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKey(HKEY key, const char* subkey);

// Enumeration by index in a stable order (subkeys by name, values in the order they were first
// written); ERROR_NO_MORE_ITEMS past the end. RegEnumValue probes sizes like RegQueryValueEx; for
// a value that cannot be read it gives the error with *name set to the value's name when that
// can still be read (else empty), and the values behind it can be enumerated on.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, BYTE* data, DWORD* size);

// Makes several writes to one root's database atomic towards other processes and threads:
// while it lives, this thread holds the database's write lock (others wait), and the writes
// made through any key of that root become visible together on Commit. Without Commit the
// writes are rolled back.
class RegTransaction {
 public:
  explicit RegTransaction(HKEY key);
  ~RegTransaction();
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;

  // ERROR_SUCCESS when the lock was taken.
  LONG Status() const { return m_status; }
  LONG Commit();

 private:
  int m_root = -1;
  LONG m_status = ERROR_INVALID_HANDLE;
  bool m_open = false;
};

}  // namespace platform
