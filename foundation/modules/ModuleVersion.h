// Paths and versions of loaded modules. A module is a handle from dlopen; the running program's
// own module comes from GetProgramModule: the program, or the library this code was linked into
// when a host has loaded it. Every module this installation ships carries the
// version of the build; other modules have none.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/memory/Buffer.h"
#include "platform/text/WinTypes.h"

using HMODULE = void*;

// The module of this code: the running program, or the shared library that holds this copy of
// the client when another program has loaded it (never to be closed). Companion modules and data
// files are found beside it.
HMODULE GetProgramModule();

// The module's absolute path (UTF-8) with its NUL into `path`: true when it is not empty. A null
// module or an unknown path leaves the buffer empty and gives false.
bool GetModuleFilePath(HMODULE module, Quorvane::System::Types::CBuffer<char>& path);

// major << 32 | minor << 16 | build of the module's version; 0 without module or version.
std::uint64_t GetModuleProductVersion(HMODULE module);

// "%u.%u.%u.%u" of the module's version; packed := (major & 0xFF) << 24 | (minor & 0xFF) << 16 |
// build. Empty and 0 when the module, its path or its version is missing.
std::string GetModuleVersionString(HMODULE module, int* packed);

// Parses "a.b.c.d" (missing parts are 0) into its four numbers; false when it is no version.
bool ParseVersionString(const std::string& text, unsigned parts[4]);
