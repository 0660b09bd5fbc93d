// Little-endian integers in reply buffers.
#pragma once

#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

// Writes the low byte first: 0x1234 becomes 34 12.
inline void PutU16(BYTE* at, WORD value) {
  at[0] = static_cast<BYTE>(value);
  at[1] = static_cast<BYTE>(value >> 8);
}

// Writes the two 16-bit halves, low half first, so 0x11223344 becomes 44 33 22 11.
inline void PutU32(BYTE* at, DWORD value) {
  PutU16(at, static_cast<WORD>(value));
  PutU16(at + 2, static_cast<WORD>(value >> 16));
}

inline void AppendBytes(std::vector<BYTE>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
