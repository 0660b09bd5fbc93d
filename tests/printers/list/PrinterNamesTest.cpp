/*
 * Runs a table of name pairs through the three printer-name comparisons and checks each verdict,
 * and also checks the server rule with its arguments swapped. The rows show how the rules differ:
 * the ASCII rule keeps Ü and ü apart while the Unicode rule matches them, and the server rule
 * matches \\SRV\Printer with \\srv\Printer but not \\srv\printer with \\srv\Printer.
 */
#include "printers/list/PrinterNames.h"

#include <gtest/gtest.h>

namespace {

// One pair of names under each rule: ASCII, Unicode, server part.
struct Case {
  const char* a;
  const char* b;
  bool ascii;
  bool unicode;
  bool server;
};

TEST(PrinterNamesTest, EachRuleDecidesAsItSays) {
  const Case cases[] = {
      {"Lab Printer", "lAB pRINTER", true, true, false},
      {"B\xC3\xBCro", "B\xC3\x9CRO", false, true, false},  // Büro, BÜRO
      {"B\xC3\xBCro", "b\xC3\xBCro", true, true, false},
      {"Lab", "Lab2", false, false, false},
      {"Lab", "Lap", false, false, false},
      {"Lab", "Lab", true, true, true},
      {"\\\\SRV\\Printer", "\\\\srv\\Printer", true, true, true},
      {"\\\\srv\\printer", "\\\\srv\\Printer", true, true, false},
      {"\\\\SRV", "\\\\srv", true, true, false},
      {"\\\\ab\\c", "\\\\abc\\", false, false, false},
      {"\\\\srv\\Printer", "Printer", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrinterNamesEqualAsciiNoCase(c.a, c.b), c.ascii) << c.a << " / " << c.b;
    EXPECT_EQ(PrinterNamesEqualUnicodeNoCase(c.a, c.b), c.unicode) << c.a << " / " << c.b;
    EXPECT_EQ(PrinterNamesEqualServerNoCase(c.a, c.b), c.server) << c.a << " / " << c.b;
    // Every rule is symmetric.
    EXPECT_EQ(PrinterNamesEqualServerNoCase(c.b, c.a), c.server) << c.b << " / " << c.a;
  }
}

}  // namespace
