// Text conversion at the edges: UTF-8 inside the program, UTF-16LE and the ANSI code page
// (Windows-1252) where a format says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16 code units. Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 code units to UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-16LE bytes (count must be even; a trailing odd byte is ignored) to UTF-8. Stops at the
// first NUL character when stopAtNul is set.
std::string Utf16LeBytesToUtf8(const void* data, std::size_t bytes, bool stopAtNul = true);
// UTF-8 to UTF-16LE bytes, with a terminating NUL character (two zero bytes) when withNul is set.
std::string Utf8ToUtf16LeBytes(std::string_view text, bool withNul = true);

// UTF-8 to Windows-1252; characters it cannot represent become '?'.
std::string Utf8ToAnsi(std::string_view text);
// Windows-1252 to UTF-8.
std::string AnsiToUtf8(std::string_view text);

// Number of UTF-16 code units the UTF-8 text takes (lengths counted in characters by a format).
std::size_t Utf16Length(std::string_view text);

// ASCII letters compared without regard to case; every other byte must match as it is.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix);
// The lower case of a UTF-16 unit by the full Unicode tables of the C.UTF-8 locale (ASCII letters
// only when that locale is missing).
char16_t ToLowerUnicode(char16_t unit);

}  // namespace platform
