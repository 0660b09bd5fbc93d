/*
 * Checks the UTF-8, UTF-16 and ANSI conversions of TextConv: every sample must survive a round
 * trip, and broken input must turn into replacement characters instead of reading past its end.
 */
#include <gtest/gtest.h>

#include "platform/text/TextConv.h"

using namespace platform;

TEST(TextConvTest, Utf16RoundTrips) {
  const std::string samples[] = {"", "abc", "Drucker \xC3\xBC\xC3\xA4", "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x96\xA8 printer"};
  // Each sample goes through both UTF-16 forms: the char16_t string and the little-endian byte
  // string, whose length must be even.
  for (const auto& s : samples) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    const std::string le = Utf8ToUtf16LeBytes(s);
    EXPECT_EQ(le.size() % 2, 0u);
    EXPECT_EQ(Utf16LeBytesToUtf8(le.data(), le.size()), s);
  }
  // The expected 3 means the leading four-byte sequence takes two UTF-16 units and the x takes
  // one.
  EXPECT_EQ(Utf16Length("\xF0\x9F\x96\xA8x"), 3u);
  EXPECT_EQ(Utf8ToUtf16LeBytes("A"), std::string("A\0\0\0", 4));
}

TEST(TextConvTest, BrokenInputIsReplacedNotOverrun) {
  EXPECT_EQ(Utf8ToUtf16("\xC3"), std::u16string(1, u'\xFFFD'));
  // Each byte of the unfinished sequence becomes its own replacement unit, so two bytes give two
  // U+FFFD after the a.
  EXPECT_EQ(Utf8ToUtf16("a\xE2\x82"), (std::u16string{u'a', u'\xFFFD', u'\xFFFD'}));
  // A lone 0xD800 surrogate comes out as the UTF-8 form of the same replacement character.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
  const char odd[] = {'a', 0, 'b'};
  // With an odd length the last byte cannot form a unit and is dropped, so 3 bytes yield only a.
  EXPECT_EQ(Utf16LeBytesToUtf8(odd, 3), "a");
}

TEST(TextConvTest, AnsiCodePage) {
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC\xC3\xBC"), "\x80\xFC");
  EXPECT_EQ(AnsiToUtf8("\x80\xFC"), "\xE2\x82\xAC\xC3\xBC");
  // A character the code page cannot hold becomes a question mark, and the rest of the string
  // still converts.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD" "x"), "?x");
  EXPECT_EQ(AnsiToUtf8("\x81"), "\xC2\x81");
}
