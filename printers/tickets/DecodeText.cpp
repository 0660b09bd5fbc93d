/*
 * Turns the raw bytes of database files and print-schema documents into UTF-8 strings. DecodeText
 * decides by the first two bytes: a UTF-16 byte-order mark leads to unit-by-unit conversion, and
 * anything else is taken as UTF-8 and checked with IsValidUtf8 up to its first NUL. TrimBlanks
 * trims the replacer and option texts that the database code reads.
 */
#include "printers/tickets/DecodeText.h"

#include <cstdint>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

// Error number of a text that has no Unicode form.
constexpr int kNoUnicodeTranslation = 1113;

}  // namespace

std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  // find_last_not_of cannot fail here because a non-blank was found; e.g. "  ab \n" gives first 2
  // and last 3, so substr(2, 2).
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsValidUtf8(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    // The lead byte fixes how many continuation bytes follow and the smallest value that length
    // may encode; a smaller value is an overlong form, e.g. C0 80 decodes to 0, below 0x80.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, value = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the input: at least extra bytes must remain after
    // the lead byte.
    if (size - i <= static_cast<std::size_t>(extra)) {
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
      value = value << 6 | (p[i + k] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool DecodeText(const void* data, std::size_t size, std::string& out) {
  out.clear();
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr || size == 0) {
    return true;
  }
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    LogMessage(LOG_INFO, nullptr, "data encoded in utf-16 detected!");
    const bool bigEndian = bytes[0] == 0xFE;
    std::u16string text;
    text.reserve((size - 2) / 2);
    // An odd last byte is ignored, and a zero unit ends the text just as a NUL does for UTF-8.
    for (std::size_t i = 2; i + 1 < size; i += 2) {
      const char16_t unit = bigEndian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                                      : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]);
      if (unit == 0) {
        break;
      }
      text.push_back(unit);
    }
    out = platform::Utf16ToUtf8(text);
    return true;
  }
  const char* text = static_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const std::size_t length = nul != nullptr ? static_cast<const char*>(nul) - text : size;
  if (!IsValidUtf8(text, length)) {
    LogMessage(LOG_ERROR, nullptr, "MultiByteToWideChar failed with %d for an input of %u bytes", kNoUnicodeTranslation,
               static_cast<unsigned>(length));
    return false;
  }
  out.assign(text, length);
  return true;
}
