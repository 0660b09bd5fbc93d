// Text from outside the process made safe for a log line: control characters and the backslash
// are written as escapes, so a peer's text can never start a line of its own.
#pragma once

#include <string>
#include <string_view>

// UTF-8 in, UTF-8 out: "\r" "\n" "\t" "\\", "\xNN" for the other C0 controls and DEL, "\uNNNN"
// for the C1 controls and the Unicode line and paragraph separators.
std::string EscapeForLog(std::string_view text);
