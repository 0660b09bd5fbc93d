#include "foundation/text/ConvString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The buffer holds 4 bytes per UTF-16 character plus 4; it is allocated again when too small, or
// when more than 1024 bytes too large and the conversion may shrink it.
TEST(ConvStringTest, BufferSizes) {
  CConvString text("0123456789", 1252);
  EXPECT_EQ(text.GetBufferSize(), 0u) << "no 8-bit copy before it is asked for";
  const char* first = text.GetMultiByte();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "0123456789");
  EXPECT_EQ(text.GetBufferSize(), 44u);

  const struct {
    const char* what;
    std::string assign;
    BOOL convert;  // TRUE: Convert(TRUE, shrink) first; GetMultiByte alone shrinks
    BOOL shrink;
    UINT size;
    std::string bytes;
  } steps[] = {
      {"a shorter text keeps the buffer", "ab", FALSE, FALSE, 44, "ab"},
      {"a longer text grows it to the exact need", std::string(600, 'x'), FALSE, FALSE, 2404,
       std::string(600, 'x')},
      {"without shrink a short text keeps it", "ab", TRUE, FALSE, 2404, "ab"},
      {"exactly 1024 bytes too many are kept", std::string(344, 'y'), TRUE, TRUE, 2404, std::string(344, 'y')},
      {"more than 1024 too many shrink it", "ab", TRUE, TRUE, 12, "ab"},
      {"a surrogate pair counts as two characters", "\xF0\x9F\x96\xA8\xF0\x9F\x96\xA8\xF0\x9F\x96\xA8", FALSE,
       FALSE, 28, "???"},
      {"the empty text keeps the buffer for its NUL", "", FALSE, FALSE, 28, ""},
  };
  for (const auto& s : steps) {
    text.Assign(s.assign.c_str());
    if (s.convert) {
      text.Convert(TRUE, s.shrink);
    }
    const char* bytes = text.GetMultiByte();
    ASSERT_NE(bytes, nullptr) << s.what;
    EXPECT_EQ(text.GetBufferSize(), s.size) << s.what;
    EXPECT_EQ(std::string(bytes), s.bytes) << s.what;
  }
}

TEST(ConvStringTest, CodePagesBothWays) {
  const struct {
    const char* text;
    UINT codePage;
    std::string bytes;
    std::string back;  // the text again from the 8-bit copy
  } cases[] = {
      {"\u00e9t\u00e9 \u20ac", 1252, "\xe9t\xe9 \x80", "\u00e9t\u00e9 \u20ac"},
      {"\u00e9t\u00e9 \u20ac", CP_ACP, "\xe9t\xe9 \x80", "\u00e9t\u00e9 \u20ac"},
      {"snow \u2603", 1252, "snow ?", "snow ?"},
      {"\u00e9 \u2603", CP_UTF8, "\xc3\xa9 \xe2\x98\x83", "\u00e9 \u2603"},
      {"bad \xff byte", CP_UTF8, "bad \xef\xbf\xbd byte", "bad \ufffd byte"},
  };
  for (const auto& c : cases) {
    CConvString text(c.text, c.codePage);
    ASSERT_NE(text.GetMultiByte(), nullptr) << c.text;
    EXPECT_EQ(std::string(text.GetMultiByte()), c.bytes) << c.text;
    text.Convert(FALSE, FALSE);
    EXPECT_EQ(text.GetText(), c.back) << c.text;
  }

  // Without an 8-bit buffer there is nothing to take back: the text is cleared.
  CConvString fresh("abc", 1252);
  fresh.Convert(FALSE, FALSE);
  EXPECT_EQ(fresh.GetText(), "");
  EXPECT_EQ(fresh.GetBufferSize(), 0u);
  CConvString none(nullptr, CP_UTF8);
  EXPECT_STREQ(none.GetMultiByte(), "");
  EXPECT_EQ(none.GetBufferSize(), 4u);
}

}  // namespace
