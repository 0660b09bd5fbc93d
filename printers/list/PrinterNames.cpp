/*
 * Implements the three name-equality rules declared for printer names. The Unicode rule takes the
 * ASCII rule when both names are plain ASCII; otherwise it converts both from UTF-8 to UTF-16 and
 * compares them unit by unit. The server rule splits "\\server\rest" at the first backslash after
 * the prefix.
 */
#include "printers/list/PrinterNames.h"

#include <string>

#include "platform/text/TextConv.h"

bool PrinterNamesEqualAsciiNoCase(std::string_view a, std::string_view b) {
  return platform::EqualsNoCaseAscii(a, b);
}

bool PrinterNamesEqualUnicodeNoCase(std::string_view a, std::string_view b) {
  // Names of ASCII characters alone (nearly all of them) compare without conversion.
  const auto ascii = [](std::string_view s) {
    for (const char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(a) && ascii(b)) {
    return PrinterNamesEqualAsciiNoCase(a, b);
  }
  const std::u16string wa = platform::Utf8ToUtf16(a);
  const std::u16string wb = platform::Utf8ToUtf16(b);
  if (wa.size() != wb.size()) {
    return false;
  }
  for (std::size_t i = 0; i < wa.size(); ++i) {
    // Units are lowered one at a time, so names whose UTF-16 lengths differ never match (checked
    // just above).
    if (wa[i] != wb[i] && platform::ToLowerUnicode(wa[i]) != platform::ToLowerUnicode(wb[i])) {
      return false;
    }
  }
  return true;
}

bool PrinterNamesEqualServerNoCase(std::string_view a, std::string_view b) {
  if (a.rfind("\\\\", 0) != 0 || b.rfind("\\\\", 0) != 0) {
    return a == b;
  }
  const std::string_view restA = a.substr(2);
  const std::string_view restB = b.substr(2);
  const auto slashA = restA.find('\\');
  const auto slashB = restB.find('\\');
  if (slashA == std::string_view::npos && slashB == std::string_view::npos) {
    return restA == restB;
  }
  // Unequal positions mean server parts of different lengths. Example: "\\Srv\P" and "\\SRV\P"
  // both split at 3, "Srv" matches "SRV" without regard to case, and "\P" equals "\P": true.
  if (slashA != slashB) {
    return false;
  }
  return PrinterNamesEqualAsciiNoCase(restA.substr(0, slashA), restB.substr(0, slashB)) &&
         restA.substr(slashA) == restB.substr(slashB);
}
