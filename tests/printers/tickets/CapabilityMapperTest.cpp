/*
 * Tests how CCapabilityMapper turns print-capabilities and print-ticket XML into parameters of a
 * set made by CPrinterProperty::CreateCapabilitySet. Small string helpers build the XML from
 * feature, option and parameter fragments. Each test maps them with the capabilities or ticket
 * template and reads parameters back by id, including id 2, where the capability bits are ORed
 * together. Some tests capture the log through a temporary registry to check what is written and
 * what is kept out of it. SetTarget and CheckGutter are also called directly on sets of their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "printers/properties/PrinterProperty.h"
#include "printers/tickets/CapabilityMapper.h"
#include "printers/tickets/MapperTemplates.h"
#include "printers/tickets/PTWrapper.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TicketsTestSupport.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

const char kHead[] = "<?xml version=\"1.0\"?>\n";

// The two wrappers differ only in their root element, and each test pairs one with the matching
// template.
std::string Caps(const std::string& body) { return kHead + std::string("<psf:PrintCapabilities>") + body + "</psf:PrintCapabilities>"; }
std::string Ticket(const std::string& body) { return kHead + std::string("<psf:PrintTicket>") + body + "</psf:PrintTicket>"; }

std::string Feature(const std::string& name, const std::string& options) {
  return "<psf:Feature name=\"" + name + "\">" + options + "</psf:Feature>";
}
// The value of the first Int8 child with this id.
int Int8(const CParamSet& set, BYTE id) {
  // The tag joins the id and PT_INT8 the same way the tests build tags for Has and Count, and
  // index 0 picks the first parameter under that tag.
  return static_cast<const CInt8Parameter*>(set.Get(MakeTag(id, PT_INT8), 0))->GetValue();
}

std::string Opt(const std::string& name) { return "<psf:Option name=\"" + name + "\"/>"; }
// The count goes in as text, so tests can pass values that are not numbers, such as "abc".
std::string Pages(const std::string& count) {
  return "<psf:Option><psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" + count +
         "</psf:Value></psf:ScoredProperty></psf:Option>";
}
// One integer property of a gutter parameter definition; the psf: prefix is added here.
std::string Gutter(const std::string& property, const std::string& value) {
  return "<psf:Property name=\"psf:" + property + "\"><psf:Value xsi:type=\"xsd:integer\">" + value +
         "</psf:Value></psf:Property>";
}

// A mapper on a provider that is not there: only Map and SetTarget are used.
class MapperTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so m_wrapper exists before m_mapper is given it.
  MapperTest() : m_wrapper("libqv-no-such-provider.so"), m_mapper(m_wrapper), m_set(CPrinterProperty::CreateCapabilitySet()) {}

  bool MapCaps(const std::string& body) { return m_mapper.Map(Caps(body), kCapabilitiesTemplate, m_set.get()); }
  bool MapTicket(const std::string& body) { return m_mapper.Map(Ticket(body), kTicketTemplate, m_set.get()); }
  // The ORed capability bits that tests compare with the kCap constants.
  int Available() const { return m_set->GetInt32(2, 0); }
  std::string Text() const {
    std::u16string text;
    m_set->ToTextEx(text, FALSE);
    // ToTextEx separates entries with NUL characters; turning each into '|' gives readable
    // expectations such as "12,0|".
    for (char16_t& c : text) {
      if (c == 0) c = u'|';
    }
    return platform::Utf16ToUtf8(text);
  }

  CPTWrapper m_wrapper;
  CCapabilityMapper m_mapper;
  std::unique_ptr<CParamSet> m_set;
};

// Each family's options are ORed into its own Int32 parameter, for example pages 1, 2, 4 and 16
// into four bits of id 18. A PresentationDirection feature nested inside the NUp feature sets the
// direction bit as well as the NUp bit.
TEST_F(MapperTest, CapabilityFamiliesSetTheirBits) {
  ASSERT_TRUE(MapCaps(Feature("psk:JobHolePunch", Opt("psk:None") + Opt("psk:LeftEdge") + Opt("psk:TopEdge")) +
                      Feature("psk:JobStapleAllDocuments", Opt("psk:StapleTopLeft") + Opt("psk:SaddleStitch")) +
                      Feature("psk:JobBindAllDocuments", Opt("psk:BindLeft") + Opt("psk:Bale")) +
                      Feature("psk:JobNUpAllDocumentsContiguously",
                              Pages("1") + Pages("2") + Pages("4") + Pages("16") +
                                  Feature("psk:PresentationDirection", Opt("psk:RightBottom") + Opt("psk:TopLeft")))));
  EXPECT_EQ(m_set->GetInt32(4, 0), 0x5);
  EXPECT_EQ(m_set->GetInt32(6, 0), 0x1 | 0x100);
  EXPECT_EQ(m_set->GetInt32(10, 0), 0x2 | 0x1000);
  EXPECT_EQ(m_set->GetInt32(18, 0), 0x1 | 0x2 | 0x4 | 0x40);
  EXPECT_EQ(m_set->GetInt32(20, 0), 0x81);
  EXPECT_EQ(Available(), kCapPunch | kCapStaple | kCapBind | kCapNUp | kCapNUpDirection);
}

// Pages value 3 has no bit: the other three still give 0x7, NUp still counts as available, and at
// log level 7 exactly one line names the rejected value.
TEST_F(MapperTest, UnsupportedPagesPerSheetIsLoggedAndLeftOut) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  ASSERT_TRUE(MapCaps(Feature("psk:JobNUpAllDocumentsContiguously", Pages("1") + Pages("2") + Pages("4") + Pages("3"))));
  EXPECT_EQ(m_set->GetInt32(18, 0), 0x7);
  EXPECT_EQ(Available(), kCapNUp);
  int lines = 0;
  for (const std::string& text : log.Texts()) {
    lines += text.find("we found an unsupported value for NUpPossibilities: '3'") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
}

// In a ticket the mapper writes Int8 defaults. A pages value that is not a number writes no id 8
// parameter and is logged once with errno 22, but the direction, staple and punch defaults are
// still stored.
TEST_F(MapperTest, TicketDefaultsOverwriteAndNonNumbersSetNothing) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  ASSERT_TRUE(MapTicket(Feature("psk:JobNUpAllDocumentsContiguously",
                                Pages("abc") + Feature("psk:PresentationDirection", Opt("psk:LeftTop"))) +
                        Feature("psk:JobStapleAllDocuments", Opt("psk:StapleDualTop")) +
                        Feature("psk:JobHolePunch", Opt("psk:None"))));
  EXPECT_FALSE(m_set->Has(MakeTag(8, PT_INT8)));
  EXPECT_EQ(Int8(*m_set, 10), 7);
  EXPECT_EQ(Int8(*m_set, 4), 7);
  EXPECT_EQ(Int8(*m_set, 2), 0);
  EXPECT_EQ(Available(), kCapNUpDirection | kCapStaple | kCapPunch);
  int lines = 0;
  for (const std::string& text : log.Texts())
    lines += text.find("NUp-default does not appear to be a valid integer: 'abc' (integer: 0; errno: 22)") !=
             std::string::npos;
  EXPECT_EQ(lines, 1);

  // A second ticket on the same set replaces the staple default instead of adding another one.
  // Pages 16 stores 7 at id 8, just as TNUpDefault "8" stores 5 in SetTargetRules.
  ASSERT_TRUE(MapTicket(Feature("psk:JobStapleAllDocuments", Opt("psk:StapleTopLeft")) +
                        Feature("psk:JobNUpAllDocumentsContiguously", Pages("16"))));
  EXPECT_EQ(m_set->Count(MakeTag(4, PT_INT8)), 1u);
  EXPECT_EQ(Int8(*m_set, 4), 1);
  EXPECT_EQ(Int8(*m_set, 8), 7);
}

TEST_F(MapperTest, SetTargetRules) {
  struct Case {
    const char* target;
    const char* value;
    bool result;
    int feature;      // bits added to "AvailableCapabilities"
    BYTE tag;         // the parameter written (0: none)
    long long stored;  // its value
  } cases[] = {
      {"TStapleCapabilities", "psk:None", true, kCapStaple, MakeTag(6, PT_INT32), 0},
      {"TPunchCapabilities", "psk:None", true, kCapPunch, MakeTag(4, PT_INT32), 0},
      {"TBindCapabilities", "psk:None", false, kCapBind, MakeTag(10, PT_INT32), 0},
      {"TNUpDirection", "psk:None", false, kCapNUpDirection, MakeTag(20, PT_INT32), 0},
      {"TNUpDirDefault", "psk:None", false, 0, 0, 0},
      {"TBindDefault", "psk:None", true, kCapBind, MakeTag(6, PT_INT8), 0},
      {"TBindDefault", "psk:Bale", true, kCapBind, MakeTag(6, PT_INT8), 13},
      {"TPunchCapabilities", "", false, kCapPunch, MakeTag(4, PT_INT32), 0},
      {"TBindGutter", " 42 ", true, kCapGutter, MakeTag(16, PT_INT32), 42},
      {"TBindGutter", "-7", true, kCapGutter, MakeTag(16, PT_INT32), -7},
      {"TBindGutter", "12abc", false, 0, 0, 0},
      {"TBindGutter", "", false, 0, 0, 0},
      {"TStapleSheets", "99999999999", false, 0, 0, 0},
      {"TStapleSheetCapacity", "50", true, kCapStapleSheets, MakeTag(8, PT_INT32), 50},
      {"TNUpDefault", "8", true, kCapNUp, MakeTag(8, PT_INT8), 5},
      {"TNUpDefault", "3", false, 0, 0, 0},
      {"TSecurePrint", "1234", false, kCapSecurePrint, 0, 0},
      {"TSomethingElse", "1", false, 0, 0, 0},
  };
  // Each case maps one target on a fresh set. "psk:None" succeeds for staple and punch but fails
  // for bind and direction, and the bit is set either way. Gutter text is trimmed and may be
  // negative, but trailing letters or emptiness fail. A value past 32 bits fails, and TSecurePrint
  // sets only its bit and returns false.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " = '" + c.value + "'");
    auto set = CPrinterProperty::CreateCapabilitySet();
    EXPECT_EQ(m_mapper.SetTarget(c.target, c.value, set.get()), c.result);
    EXPECT_EQ(set->GetInt32(2, 0), c.feature);
    // A fresh set holds one parameter, the bits at id 2, so a written parameter makes the count
    // two.
    EXPECT_EQ(set->GetCount(), c.tag != 0 ? 2u : 1u);
    if (c.tag != 0) {
      ASSERT_TRUE(set->Has(c.tag));
      // The low three bits of a tag give its type and the rest give the id, so c.tag >> 3 recovers
      // the id for the getters.
      long long value = (c.tag & 7) == PT_INT8 ? Int8(*set, c.tag >> 3) : set->GetInt32(c.tag >> 3, 0);
      EXPECT_EQ(value, c.stored);
    }
  }
  // Capability bits are ORed into what is there.
  auto set = CPrinterProperty::CreateCapabilitySet();
  // StapleDualBottom and then StapleTopRight end with 0x82, the bits of both calls together.
  m_mapper.SetTarget("TStapleCapabilities", "psk:StapleDualBottom", set.get());
  m_mapper.SetTarget("TStapleCapabilities", "psk:StapleTopRight", set.get());
  EXPECT_EQ(set->GetInt32(6, 0), 0x82);
}

// CheckGutter drops a gutter definition whose bounds conflict: a minimum above the maximum, a
// default below the minimum, or a minimum equal to the maximum. A missing minimum with maximum 30
// and default 6 is kept.
TEST_F(MapperTest, InvalidGutterDefinitionsAreRemoved) {
  struct Case {
    std::string body;
    bool kept;
  } cases[] = {
      {Gutter("MinValue", "5") + Gutter("MaxValue", "3") + Gutter("DefaultValue", "4"), false},
      {Gutter("MinValue", "5") + Gutter("DefaultValue", "6"), false},
      {Gutter("MinValue", "3") + Gutter("MaxValue", "3"), false},
      {Gutter("MaxValue", "30") + Gutter("DefaultValue", "6"), true},
      {Gutter("MinValue", "1") + Gutter("MaxValue", "30") + Gutter("DefaultValue", "6"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case needs a fresh set, because mapping adds its bits to whatever the set already
    // holds.
    m_set = CPrinterProperty::CreateCapabilitySet();
    ASSERT_TRUE(MapCaps("<psf:ParameterDef name=\"psk:JobBindAllDocumentsGutter\">" + c.body + "</psf:ParameterDef>"));
    EXPECT_EQ(Available(), kCapGutter);
    // Mapping alone keeps any gutter definition and sets its bit; only CheckGutter judges the
    // bounds.
    CCapabilityMapper::CheckGutter(m_set.get());
    EXPECT_EQ(Available(), c.kept ? kCapGutter : 0);
    if (!c.kept) {
      // After removal the text equals that of a set on which mapping failed, as in
      // UnparsableTextsFail.
      EXPECT_EQ(Text(), "12,0|");
    }
  }
}

// The secure-print parameter is recognized under any namespace prefix, ns0042 in the capabilities
// and vendor in the ticket.
TEST_F(MapperTest, SecurePrintUnderAnyPrefixIsSetButNeverLogged) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  ASSERT_TRUE(MapCaps("<psf:ParameterDef name=\"ns0042:JobSimpleSecurePrint\"><psf:Property name=\"psf:DataType\"/>"
                      "</psf:ParameterDef>"));
  EXPECT_EQ(Available(), kCapSecurePrint);
  ASSERT_TRUE(MapTicket("<psf:ParameterInit name=\"vendor:JobQVSecurePrint\"><psf:Value xsi:type=\"xsd:string\">"
                        "Pin-8812</psf:Value></psf:ParameterInit>"));
  EXPECT_EQ(Text(), "12,1|");
  // The raw log file is UTF-16LE, so it is converted before it is searched. The mapped value must
  // appear only as HIDDEN.
  const std::string file = log.RawFile();
  const std::string text = platform::Utf16LeBytesToUtf8(file.data(), file.size(), false);
  EXPECT_NE(text.find("trying to map value: HIDDEN -> 'TSecurePrint'"), std::string::npos);
  EXPECT_EQ(text.find("Pin-8812"), std::string::npos);
}

TEST_F(MapperTest, MissingAttributeMapsTheEmptyText) {
  // An option with no name attribute maps the empty text: both Int32 parameters stay 0, yet each
  // family is still marked available.
  ASSERT_TRUE(MapCaps(Feature("psk:JobHolePunch", "<psf:Option/>") + Feature("psk:JobBindAllDocuments", "<psf:Option/>")));
  EXPECT_EQ(m_set->GetInt32(4, 0), 0);
  EXPECT_EQ(m_set->GetInt32(10, 0), 0);
  EXPECT_EQ(Available(), kCapPunch | kCapBind);
}

TEST_F(MapperTest, UnparsableTextsFail) {
  // Mismatched tags in either the document or the template make Map return false, and the set
  // keeps only its initial text.
  EXPECT_FALSE(m_mapper.Map("<psf:PrintCapabilities><psf:Feature></psf:Option></psf:PrintCapabilities>",
                            kCapabilitiesTemplate, m_set.get()));
  EXPECT_FALSE(m_mapper.Map(Caps(""), "<a><b></a>", m_set.get()));
  EXPECT_EQ(Text(), "12,0|");
}

}  // namespace
