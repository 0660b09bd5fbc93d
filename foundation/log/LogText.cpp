/*
 * Walks the text once, copying ordinary bytes and writing escapes. The multi-byte UTF-8 forms of
 * the C1 controls and the two separators are recognised by their lead bytes.
 */
#include "foundation/log/LogText.h"

#include <cstdio>

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char esc[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Past the end, the following bytes read as 0, which matches no test, so a cut sequence is
    // copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      std::snprintf(esc, sizeof(esc), "\\x%02X", b);
      out += esc;
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      std::snprintf(esc, sizeof(esc), "\\u%04X", next);
      out += esc;
      ++i;
    } else if (b == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
      std::snprintf(esc, sizeof(esc), "\\u%04X", 0x2000 + third - 0x80);
      out += esc;
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}
