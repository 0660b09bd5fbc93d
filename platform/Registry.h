// The settings store that stands in for the registry: one SQLite database per root (machine and
// user), hierarchical keys with case-insensitive names, values with their registry type numbers and
// their bytes as the registry holds them (strings as UTF-16LE with their NUL).
//
// Key and value names are UTF-8. Results are the registry's error numbers (platform/WinTypes.h).
#pragma once

#include <string>

#include "platform/WinTypes.h"

struct RegKeyObject;
using HKEY = RegKeyObject*;

extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

namespace platform {

class Event;

// Where the databases live: $QV_REGISTRY_DIR when set, else the defaults for the machine store
// (a system directory owned by root) and the user store (below the user's home).
std::string RegistryMachineDatabasePath();
std::string RegistryUserDatabasePath();

LONG RegOpenKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result);
LONG RegCreateKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result,
                    DWORD* disposition = nullptr);
LONG RegCloseKey(HKEY key);

// Size probing as the registry does it: data == nullptr asks for the size; a buffer that is too
// small gives ERROR_MORE_DATA with *size set to the size needed.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Deletes a subkey that has no subkeys of its own.
LONG RegDeleteKey(HKEY key, const char* subkey);

// Enumeration by index in a stable order; ERROR_NO_MORE_ITEMS past the end.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, BYTE* data, DWORD* size);

// Signals `event` once on the next change of the key (or its subtree), also when another process
// writes. Must be armed again after each signal.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, Event* event);

}  // namespace platform
