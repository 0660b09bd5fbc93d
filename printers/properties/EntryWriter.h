// Little-endian writing helpers for the printer-properties entry.
#pragma once

#include <string_view>

#include "platform/text/WinTypes.h"
#include "printers/properties/AdvMemFile.h"

void WriteLe32(CAdvMemFile& file, DWORD value);
// Writes UTF-16 characters as UTF-16LE bytes.
void WriteUtf16(CAdvMemFile& file, std::u16string_view text);
// Sets the leading u32 to the number of bytes that follow it; the position ends at the end.
void PatchEntryLength(CAdvMemFile& file);
