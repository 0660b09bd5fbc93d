// Texts of the printer-definition database and of print-schema documents as they arrive in bytes:
// UTF-16 after a byte-order mark (FF FE little-endian, FE FF big-endian), UTF-8 otherwise. The
// text ends at its first NUL character.
#pragma once

#include <cstddef>
#include <string>

// out := the text as UTF-8. False (out empty, the length logged, never the bytes, which may hold
// a secret such as a print password) when UTF-8 input is not valid UTF-8.
bool DecodeText(const void* data, std::size_t size, std::string& out);

// The text without blanks, tabs and line ends at both ends.
std::string TrimBlanks(const std::string& text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUtf8(const char* data, std::size_t size);
