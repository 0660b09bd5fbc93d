/*
 * Converts between UTF-8, UTF-16 and Windows-1252. The UTF-8/UTF-16 paths are built on DecodeUtf8
 * and AppendUtf8, which never fail and write U+FFFD for bad input. The Windows-1252 paths use
 * iconv, one through IconvConvert and one through a 256-entry table built once. The case helpers
 * fold ASCII by hand or lower through a C.UTF-8 locale created on first use.
 */
#include "platform/text/TextConv.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid input yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  // The lead byte picks the length and the payload bits; e.g. C3 A9 gives 0x03 from the lead and
  // 0x29 from the follower, so (0x03 << 6) | 0x29 = U+00E9.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The last byte of the sequence must lie inside the text; a sequence cut off at the end consumes
  // only its lead byte.
  if (i + extra >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 builds 0, below the 0x80 minimum), values past U+10FFFF and
  // surrogates. Since only the lead byte is consumed, each following continuation byte then
  // becomes its own U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

// Expects at most U+10FFFF; e.g. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts with iconv; an input sequence the target cannot hold becomes `bad` and is skipped.
std::string IconvConvert(const char* to, const char* from, std::string_view text, const char* bad,
                         bool fromUtf8) {
  iconv_t cd = iconv_open(to, from);
  // When the converter cannot be opened, the text comes back unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() * 2 + 4);
  std::string in(text);
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char buf[256];
  while (inLeft > 0) {
    char* outPtr = buf;
    std::size_t outLeft = sizeof(buf);
    const std::size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Output is appended after every call, including a failing one, so nothing converted before an
    // error is lost.
    out.append(buf, sizeof(buf) - outLeft);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // E2BIG only means buf is full; the next round continues where iconv stopped.
        continue;
      }
      // EILSEQ or EINVAL: replace one input character and go on.
      out.append(bad);
      std::size_t skip = 1;
      if (fromUtf8) {
        // From UTF-8 the whole bad sequence is skipped, measured as DecodeUtf8 would measure it,
        // so a three-byte character outside the target yields one '?' rather than three.
        std::size_t pos = static_cast<std::size_t>(inPtr - in.data());
        std::size_t next = pos;
        DecodeUtf8(in, next);
        skip = next - pos;
      }
      // Keeps a sequence cut off at the end (EINVAL) from skipping past the input.
      skip = std::min(skip, inLeft);
      inPtr += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = DecodeUtf8(text, i);
    // Above the BMP a surrogate pair is written; e.g. U+1F600 gives v = 0xF600, so 0xD83D then
    // 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate joins only with a directly following low surrogate; otherwise it, and any
    // lone low surrogate, becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string Utf16LeBytesToUtf8(const void* data, std::size_t bytes, bool stopAtNul) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string units;
  units.reserve(bytes / 2);
  // The test i + 1 < bytes drops a trailing odd byte; each unit is read low byte first, e.g. 41 00
  // gives U+0041.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const char16_t u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (u == 0 && stopAtNul) {
      break;
    }
    units.push_back(u);
  }
  return Utf16ToUtf8(units);
}

std::string Utf8ToUtf16LeBytes(std::string_view text, bool withNul) {
  const std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  if (withNul) {
    out.append(2, '\0');
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text) {
  // fromUtf8 makes a whole unrepresentable character cost one '?'.
  return IconvConvert("WINDOWS-1252", "UTF-8", text, "?", true);
}

std::string AnsiToUtf8(std::string_view text) {
  // The 256 code points of Windows-1252, read once from iconv. The five bytes it leaves
  // undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same number.
  static const std::u32string table = [] {
    std::u32string t(256, U'\0');
    iconv_t cd = iconv_open("UTF-32LE", "WINDOWS-1252");
    for (int b = 0; b < 256; ++b) {
      // Each entry starts as its own byte value, which stays when iconv is missing or refuses the
      // byte.
      t[b] = static_cast<char32_t>(b);
      if (cd == reinterpret_cast<iconv_t>(-1)) {
        continue;
      }
      char in = static_cast<char>(b);
      unsigned char out[4] = {};
      char* inPtr = &in;
      char* outPtr = reinterpret_cast<char*>(out);
      std::size_t inLeft = 1;
      std::size_t outLeft = 4;
      // outLeft == 0 requires exactly one four-byte UTF-32LE unit, which is then assembled
      // little-endian.
      if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) && outLeft == 0) {
        t[b] = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24));
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(cd);
    }
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    AppendUtf8(out, table[static_cast<unsigned char>(c)]);
  }
  return out;
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A character beyond the BMP counts 2, anything else counts 1; each invalid byte counts 1 as
    // its U+FFFD.
    n += DecodeUtf8(text, i) >= 0x10000 ? 2 : 1;
  }
  return n;
}

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCaseAscii(a, b);
}

bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only A to Z fold; bytes from 0x80 up must match exactly.
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

char16_t ToLowerUnicode(char16_t unit) {
  // The locale is created on the first call and kept for the life of the process; a function-local
  // static is initialized only once, even across threads.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 != static_cast<locale_t>(0)) return static_cast<char16_t>(towlower_l(unit, utf8));
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
}

}  // namespace platform
