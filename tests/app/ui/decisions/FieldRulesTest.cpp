/*
 * Runs the settings dialogs' field rules through tables of inputs and expected results. Number
 * text is read against a NumberField's signedness and optional bounds, server addresses are
 * checked for form, and class texts and printer names are checked or shortened by character count.
 * Each table row goes to one free function, and its result is compared field by field. The
 * class-list test instead calls one CSheetClasses in order, because later answers depend on
 * earlier adds.
 */
#include <gtest/gtest.h>

#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/ClassRules.h"
#include "app/ui/decisions/NumberExchange.h"
#include "app/ui/decisions/ServerAddress.h"

// Number fields: what converts, what fails with which prompt, and the bounds in the range prompt.
TEST(NumberFieldTest, ConversionAndRangeTable) {
  // A NumberField reads as {signed, lower bound, upper bound}. signedAny (true) accepts "-5",
  // while unsignedAny (false) rejects it.
  const NumberField unsignedAny{false, std::nullopt, std::nullopt};
  // port is signed but bounded to 1..65535, so "-5" fails with the range prompt rather than the
  // positive-integer one.
  const NumberField port{true, 1, 65535};
  const NumberField connPort{false, 1, 65535};
  const NumberField signedAny{true, std::nullopt, std::nullopt};
  struct Case {
    const char* text;
    NumberField field;
    bool ok;
    long long value;
    const char* prompt;
    // Bound failures carry MB_ICONWARNING and failed conversions carry MB_OK; successful rows
    // leave prompt and boxType empty.
    UINT boxType;
  };
  const Case cases[] = {
      {"42", unsignedAny, true, 42, "", 0},
      {" \t42\t ", unsignedAny, true, 42, "", 0},
      {"-5", signedAny, true, -5, "", 0},
      {"-5", unsignedAny, false, 0, "Enter a positive integer.", MB_OK},
      {"-5", port, false, 0, "Enter an integer between 1 and 65535.", MB_ICONWARNING},
      {"12abc", unsignedAny, false, 0, "Enter a positive integer.", MB_OK},
      {"12 3", signedAny, false, 0, "Enter an integer.", MB_OK},
      {"", signedAny, false, 0, "Enter an integer.", MB_OK},
      {"   ", unsignedAny, false, 0, "Enter a positive integer.", MB_OK},
      {"0", port, false, 0, "Enter an integer between 1 and 65535.", MB_ICONWARNING},
      {"65536", connPort, false, 0, "Enter an integer between 1 and 65535.", MB_ICONWARNING},
      {"65535", port, true, 65535, "", 0},
      {"4294967295", unsignedAny, true, 4294967295LL, "", 0},
      {"4294967296", unsignedAny, false, 0, "Enter a positive integer.", MB_OK},
      {"-2147483648", signedAny, true, -2147483648LL, "", 0},
      {"2147483648", signedAny, false, 0, "Enter an integer.", MB_OK},
      // Only 31 characters are read: the trailing text beyond them is never seen ...
      {"7                              junk", unsignedAny, true, 7, "", 0},
      // ... while within them it fails.
      {"7                             junk", unsignedAny, false, 0, "Enter a positive integer.", MB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NumberRead read = ReadNumberField(c.text, c.field);
    EXPECT_EQ(read.ok, c.ok);
    // A failed read's value is never compared, and a successful read's prompt is never compared.
    if (c.ok) {
      EXPECT_EQ(read.value, c.value);
    } else {
      EXPECT_EQ(read.prompt, c.prompt);
      EXPECT_EQ(read.boxType, c.boxType);
    }
  }
  // The bounds are written as the field's type: unsigned bounds above the signed range stay whole.
  EXPECT_EQ(FormatRangePrompt(0, 4294967295LL, false), "Enter an integer between 0 and 4294967295.");
  EXPECT_EQ(FormatRangePrompt(-2147483648LL, 5, true), "Enter an integer between -2147483648 and 5.");
  // The second argument picks how the number is printed, so 4294967295 as unsigned stays whole.
  EXPECT_EQ(FormatNumberField(4000, true), "4000");
  EXPECT_EQ(FormatNumberField(4294967295LL, false), "4294967295");
}

TEST(ServerAddressTest, AddressTable) {
  struct Case {
    const char* address;
    int result;
  };
  // 0 means accepted and 1 is returned for empty or all-digit text such as "12345". Bad labels, a
  // dotted quad with an octet over 255 or only three parts, and a port suffix all give
  // ERROR_INVALID_HOST_NAME.
  const Case cases[] = {
      {"192.0.2.10", 0},
      {"gateway.example.com", 0},
      {"gateway", 0},
      {"gw-1.example.com.", 0},
      {"12345", 1},
      {"", 1},
      {"-gateway.example.com", ERROR_INVALID_HOST_NAME},
      {"gate way", ERROR_INVALID_HOST_NAME},
      {"gate_way.example.com", ERROR_INVALID_HOST_NAME},
      {"a..b", ERROR_INVALID_HOST_NAME},
      {"192.0.2.300", ERROR_INVALID_HOST_NAME},
      {"1.2.3", ERROR_INVALID_HOST_NAME},
      {"host:4001", ERROR_INVALID_HOST_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckServerAddress(c.address), c.result) << c.address;
  }
  // A 64-character label is rejected and 63 is accepted.
  EXPECT_EQ(CheckServerAddress(std::string(64, 'a') + ".example.com"), ERROR_INVALID_HOST_NAME);
  EXPECT_EQ(CheckServerAddress(std::string(63, 'a') + ".example.com"), 0);
}

TEST(ClassRulesTest, ClassTextAndPrinterName) {
  // A comma fails with the same id as a blank, and seven characters is the longest accepted text.
  EXPECT_EQ(CheckClassText("PCL5"), 0u);
  EXPECT_EQ(CheckClassText("PS 2"), IDS_CLASS_NO_BLANKS);
  EXPECT_EQ(CheckClassText("PS,TXT"), IDS_CLASS_NO_BLANKS);
  EXPECT_EQ(CheckClassText("ABCDEFG"), 0u);
  EXPECT_EQ(CheckClassText("ABCDEFGH"), IDS_CLASS_TOO_LONG);
  // Characters count, not bytes.
  EXPECT_EQ(CheckClassText("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"), 0u);

  const std::string thirty(30, 'p');
  // Names of at most 30 characters come back unchanged; a 31st character cuts the name to 30 plus
  // "...".
  EXPECT_EQ(ShortenPrinterName(thirty), thirty);
  EXPECT_EQ(ShortenPrinterName(thirty + "q"), thirty + "...");
  std::string umlauts;
  // 31 two-byte characters make 62 bytes; the result keeps 60 bytes, which is 30 characters.
  for (int i = 0; i < 31; ++i) umlauts += "\xc3\xb6";
  EXPECT_EQ(ShortenPrinterName(umlauts), umlauts.substr(0, 60) + "...");
}

// A class typed in one class dialog is offered by the next; it reaches "PrinterClasses" only by
// Commit (the sheet's OK), once, whatever its case.
TEST(ClassRulesTest, SheetClassesOfferAndCommit) {
  CSheetClasses classes({"PCL5", "PS", "TXT"});
  // Surrounding blanks are trimmed and names match regardless of case, so "xps" after " XPS " and
  // "pcl5" are refused.
  EXPECT_TRUE(classes.AddTyped(" XPS "));
  EXPECT_FALSE(classes.AddTyped("xps"));
  EXPECT_FALSE(classes.AddTyped("pcl5"));
  EXPECT_FALSE(classes.AddTyped("  "));
  EXPECT_EQ(classes.Offered(), (std::vector<std::string>{"PCL5", "PS", "TXT", "XPS"}));
  std::vector<std::string> configured{"PCL5", "PS", "TXT"};
  // Committing twice still appends XPS only once.
  classes.Commit(configured);
  classes.Commit(configured);
  EXPECT_EQ(configured, (std::vector<std::string>{"PCL5", "PS", "TXT", "XPS"}));
}
