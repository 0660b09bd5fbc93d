#include "foundation/log/LogText.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, ControlCharactersCannotStartALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\r\nfake line", "a\\r\\nfake line"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1B[31m\\x7F"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"nel\xC2\x85" "end", "nel\\u0085end"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"B\xC3\xBCro \xE2\x82\xAC", "B\xC3\xBCro \xE2\x82\xAC"},  // ordinary non-ASCII stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in), c.out);
  }
}

}  // namespace
