/*
 * Runs the print-ticket provider against a private CUPS scheduler whose printers come from test
 * PPD files. It parses the capabilities and user tickets it returns as XML and checks which
 * features and options they offer. The fixture adds five printers and their lpoptions defaults
 * once per process, then loads the wrapper before every test; tests are skipped when cupsd is
 * absent. Document wraps a parsed XNode tree and looks up children by their name attribute. The
 * last two tests drive CCapabilityMapper into parameter sets: one whose set refuses a fourth
 * parameter, and one whose custom printer definition points stapling at a driver option.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/text/XNode.h"
#include "printers/properties/PrinterProperty.h"
#include "printers/tickets/CapabilityMapper.h"
#include "printers/tickets/PTWrapper.h"
#include "printers/tickets/PrintTicketQueries.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/TicketsTestSupport.h"

namespace {

// The PPD files are read from the source tree, found through QV_TEST_SOURCE_DIR, and not from the
// build directory.
std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

// The parsed document and what its features offer.
struct Document {
  XNode root;
  // False when the parser flagged an error; tests assert it before reading root.
  bool ok = false;

  explicit Document(const std::string& text) {
    XParseSettings settings;
    root.Load(text, &settings);
    ok = !settings.errorOccurred;
  }
  // Only direct children of parent are searched, and the first match wins, so a nested feature
  // such as PresentationDirection is found by passing its enclosing feature as parent.
  static const XNode* Find(const XNode& parent, const std::string& kind, const std::string& name) {
    for (const XNode* child : parent.GetChildren()) {
      const std::string* attr = child->GetAttrValue("name");
      if (child->name == kind && attr != nullptr && *attr == name) return child;
    }
    return nullptr;
  }
  const XNode* Feature(const std::string& name) const { return Find(root, "psf:Feature", name); }
  // The option names of a feature, or "missing".
  static std::vector<std::string> Options(const XNode* feature) {
    // Returning {"missing"} for an absent feature keeps it apart from a feature with no options,
    // which gives an empty list, and makes equality failures readable.
    if (feature == nullptr) return {"missing"};
    std::vector<std::string> names;
    // An option without a name attribute is named by its first ScoredProperty's Value text; that
    // is how the N-up options come out as "1", "2" and so on. Options with neither are skipped.
    for (const XNode* option : feature->FindChildren("psf:Option")) {
      const std::string* name = option->GetAttrValue("name");
      if (name != nullptr) {
        names.push_back(*name);
      } else if (const XNode* scored = option->FindChild("psf:ScoredProperty")) {
        names.push_back(scored->FindChild("psf:Value")->value);
      }
    }
    return names;
  }
  std::vector<std::string> Options(const std::string& feature) const { return Options(Feature(feature)); }
};

using Names = std::vector<std::string>;

class PrintTicketProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = qvtest::PrivateCups::Get();
    // A null result either means the scheduler failed to start, when Error is set and the test
    // fails, or means cupsd is not installed, when the test is skipped.
    if (cups_ == nullptr) {
      if (!qvtest::PrivateCups::Error().empty()) FAIL() << qvtest::PrivateCups::Error();
      GTEST_SKIP() << "cupsd is not installed";
    }
    // The printers and the lpoptions lines stay in the private scheduler for the rest of the
    // process. Adding them again would also append the same lpoptions lines a second time.
    static bool added = false;
    if (!added) {
      ASSERT_TRUE(cups_->AddPrinter("Tickets_Finishing", Ppd("qvtest-finishing.ppd")));
      ASSERT_TRUE(cups_->AddPrinter("Tickets_Chosen", Ppd("qvtest-finishing.ppd")));
      ASSERT_TRUE(cups_->AddPrinter("Tickets_Renamed", Ppd("qvtest-finishing.ppd")));
      ASSERT_TRUE(cups_->AddPrinter("Tickets_Plain", Ppd("qvtest-mono.ppd")));
      // Added without a PPD; PlainAndRawQueues expects both of its documents to be empty.
      ASSERT_TRUE(cups_->AddPrinter("Tickets_Raw"));
      // The destination's own defaults, as lpoptions holds them.
      std::ofstream(cups_->Dir() + "/client/lpoptions", std::ios::app)
          << "Dest Tickets_Chosen number-up=4 number-up-layout=btrl finishings=28 job-password=8812 "
             "QVPunch=Top\n"
          << "Dest Tickets_Renamed finishings=28 QVStapleLocation=TopLeft\n";
      added = true;
    }
    // 0 means every provider function was resolved, which all tests below depend on.
    ASSERT_EQ(wrapper_.Load(), 0u);
  }

  std::string Capabilities(const std::string& printer) {
    std::string xml;
    // A failure is recorded but the test goes on with whatever text came back, so the caller's
    // check of Document::ok decides whether to stop.
    EXPECT_TRUE(GetPrintCapabilities(wrapper_, printer, xml));
    return xml;
  }
  std::string Ticket(const std::string& printer) {
    std::string xml;
    EXPECT_TRUE(GetUserPrintTicket(wrapper_, printer, xml));
    return xml;
  }

  qvtest::PrivateCups* cups_ = nullptr;
  // Loaded in SetUp and shared by every query the test makes.
  CPTWrapper wrapper_;
};

TEST_F(PrintTicketProvider, FinishingPrinterCapabilities) {
  Document caps(Capabilities("Tickets_Finishing"));
  ASSERT_TRUE(caps.ok);
  EXPECT_EQ(caps.root.name, "psf:PrintCapabilities");
  const XNode* nup = caps.Feature("psk:JobNUpAllDocumentsContiguously");
  // N-up options are compared in the order they appear; the direction, staple and punch lists
  // below are sorted first, so only their membership counts.
  EXPECT_EQ(Document::Options(nup), (Names{"1", "2", "4", "6", "9", "16"}));
  ASSERT_NE(nup, nullptr);
  Names directions = Document::Options(Document::Find(*nup, "psf:Feature", "psk:PresentationDirection"));
  std::sort(directions.begin(), directions.end());
  EXPECT_EQ(directions, (Names{"psk:BottomLeft", "psk:BottomRight", "psk:LeftBottom", "psk:LeftTop",
                               "psk:RightBottom", "psk:RightTop", "psk:TopLeft", "psk:TopRight"}));
  Names staples = caps.Options("psk:JobStapleAllDocuments");
  std::sort(staples.begin(), staples.end());
  EXPECT_EQ(staples, (Names{"psk:None", "psk:StapleDualLeft", "psk:StapleTopLeft"}));
  Names punches = caps.Options("psk:JobHolePunch");
  std::sort(punches.begin(), punches.end());
  EXPECT_EQ(punches, (Names{"psk:LeftEdge", "psk:None", "psk:TopEdge"}));
  EXPECT_EQ(caps.Feature("psk:JobBindAllDocuments"), nullptr);
  // Secure printing appears as a parameter definition, not as a feature.
  EXPECT_NE(Document::Find(caps.root, "psf:ParameterDef", "ns0000:JobSimpleSecurePrint"), nullptr);
  // The driver's own options, for the printer definitions to name.
  EXPECT_EQ(caps.Options("ns0000:QVStapleLocation"), (Names{"ns0000:Off", "ns0000:TopLeft", "ns0000:DualLeft"}));
  EXPECT_EQ(caps.Options("ns0000:QVBind"), (Names{"ns0000:Left", "ns0000:Booklet"}));
}

TEST_F(PrintTicketProvider, TicketsCarryTheDestinationDefaults) {
  // Tickets_Finishing has no lpoptions line, so its ticket shows the PPD's defaults: one page per
  // sheet, no staple and no punch.
  Document plain(Ticket("Tickets_Finishing"));
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.root.name, "psf:PrintTicket");
  const XNode* nup = plain.Feature("psk:JobNUpAllDocumentsContiguously");
  EXPECT_EQ(Document::Options(nup), Names{"1"});
  ASSERT_NE(nup, nullptr);
  EXPECT_EQ(Document::Options(Document::Find(*nup, "psf:Feature", "psk:PresentationDirection")),
            Names{"psk:RightBottom"});
  EXPECT_EQ(plain.Options("psk:JobStapleAllDocuments"), Names{"psk:None"});
  EXPECT_EQ(plain.Options("psk:JobHolePunch"), Names{"psk:None"});
  EXPECT_EQ(plain.Options("ns0000:QVPunch"), Names{"ns0000:Left"});
  // Without a job-password default, no PIN parameter is put into the ticket.
  EXPECT_EQ(Document::Find(plain.root, "psf:ParameterInit", "ns0000:JobSimpleSecurePrint"), nullptr);

  // The lpoptions line written in SetUp gives this printer its N-up, layout, finishing, punch and
  // password defaults, and each one must come back in the ticket.
  Document chosen(Ticket("Tickets_Chosen"));
  ASSERT_TRUE(chosen.ok);
  nup = chosen.Feature("psk:JobNUpAllDocumentsContiguously");
  EXPECT_EQ(Document::Options(nup), Names{"4"});
  ASSERT_NE(nup, nullptr);
  EXPECT_EQ(Document::Options(Document::Find(*nup, "psf:Feature", "psk:PresentationDirection")),
            Names{"psk:TopLeft"});
  EXPECT_EQ(chosen.Options("psk:JobStapleAllDocuments"), Names{"psk:StapleDualLeft"});
  EXPECT_EQ(chosen.Options("ns0000:QVPunch"), Names{"ns0000:Top"});
  const XNode* pin = Document::Find(chosen.root, "psf:ParameterInit", "ns0000:JobSimpleSecurePrint");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->FindChild("psf:Value")->value, "8812");
}

TEST_F(PrintTicketProvider, PlainAndRawQueues) {
  // The mono PPD has no finishing options, so staple, punch and secure print are absent while N-up
  // and page size remain.
  Document plain(Capabilities("Tickets_Plain"));
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.Options("psk:JobNUpAllDocumentsContiguously"), (Names{"1", "2", "4", "6", "9", "16"}));
  EXPECT_EQ(plain.Feature("psk:JobStapleAllDocuments"), nullptr);
  EXPECT_EQ(plain.Feature("psk:JobHolePunch"), nullptr);
  EXPECT_EQ(Document::Find(plain.root, "psf:ParameterDef", "ns0000:JobSimpleSecurePrint"), nullptr);
  EXPECT_NE(plain.Feature("ns0000:PageSize"), nullptr);

  // The raw queue has no PPD: both documents must still parse, but their roots have no children.
  for (const std::string& text : {Capabilities("Tickets_Raw"), Ticket("Tickets_Raw")}) {
    Document raw(text);
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.root.GetChildren().size(), 0u) << text;
  }
}

TEST_F(PrintTicketProvider, UnknownPrintersAndBadDeviceModesAreRefused) {
  HPTPROVIDER provider = nullptr;
  EXPECT_LT(wrapper_.PTOpenProvider(u"Tickets_NoSuchPrinter", 1, &provider), 0);
  // A failed open leaves the handle null.
  EXPECT_EQ(provider, nullptr);
  std::string xml = "stale";
  EXPECT_FALSE(GetPrintCapabilities(wrapper_, "Tickets_NoSuchPrinter", xml));
  // A failed query clears the output, so the old "stale" text must not survive.
  EXPECT_EQ(xml, "");
  EXPECT_FALSE(GetUserPrintTicket(wrapper_, "Tickets_NoSuchPrinter", xml));

  ASSERT_EQ(wrapper_.PTOpenProvider(u"Tickets_Plain", 1, &provider), S_OK);
  DEVMODEW devMode{};
  devMode.dmSize = sizeof devMode;
  devMode.dmDriverExtra = 16;  // claims driver data that is not there
  PTStream stream{};
  EXPECT_EQ(wrapper_.PTConvertDevModeToPrintTicket(provider, sizeof devMode, &devMode, kPTJobScope, &stream),
            E_INVALIDARG);
  // The refused call leaves the stream unset, so there is nothing to release.
  EXPECT_EQ(stream.data, nullptr);
  devMode.dmDriverExtra = 0;
  ASSERT_EQ(wrapper_.PTConvertDevModeToPrintTicket(provider, sizeof devMode, &devMode, kPTJobScope, &stream), S_OK);
  EXPECT_NE(stream.data, nullptr);
  std::string ticket;
  // Turning the stream into text also releases it, which is why its data pointer is null
  // afterwards.
  EXPECT_TRUE(StreamToText(wrapper_, stream, "", ticket));
  EXPECT_EQ(stream.data, nullptr);
  EXPECT_EQ(Document(ticket).root.name, "psf:PrintTicket");
  EXPECT_EQ(wrapper_.PTCloseProvider(provider), S_OK);
}

}  // namespace

namespace {

// A capability set that is full after three parameters.
class SmallSet : public Quorvane::QVAutolink::Protocol::CParamSet {
 public:
  // Throws once three parameters are stored, before the base check runs, so the fourth parameter
  // the mapper adds fails.
  void CheckSize(UINT additional) const override {
    if (GetCount() >= 3) throw std::overflow_error("the set is full");
    CParamSet::CheckSize(additional);
  }
};

// A parameter-set error ends the mapping: what was stored before it stays, the error is logged
// and the printer still counts as mapped.
TEST_F(PrintTicketProvider, ParameterSetErrorKeepsWhatWasMapped) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  SmallSet set;
  CCapabilityMapper mapper(wrapper_);
  // True even though the set threw part-way, because the error ends the mapping without failing
  // it.
  EXPECT_TRUE(mapper.MapPrinter("Tickets_Finishing", &set, ""));
  std::u16string text;
  set.ToTextEx(text, FALSE);
  // ToTextEx separates its entries with NUL characters; they are replaced with '|' so the
  // comparison reads as one string.
  for (char16_t& c : text) {
    if (c == 0) c = u'|';
  }
  EXPECT_EQ(platform::Utf16ToUtf8(text), "12,220|92,6F|A2,FF|");
  bool logged = false;
  for (const std::string& line : log.Texts()) {
    logged |= line.find("Error during generation of advanced caps: 'the set is full'") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // An empty printer name is refused even with a set already filled.
  EXPECT_FALSE(mapper.MapPrinter("", &set, ""));
}

// A printer definition for the printer's driver, given as the custom database, renames the
// stapling feature to the driver's own option and translates its choices: the mapping reads that
// option and its current choice, not what the print system offers under the standard name
// (top left and dual left, by default dual left).
TEST_F(PrintTicketProvider, CustomDefinitionReadsTheDriversOwnOptions) {
  qvtest::TicketsTempDir dir;
  qvtest::WriteBytes(dir.File("db.xml"), R"(<qv:printerdef DriverName="Generic Finishing Laser">
  <qv:replacer name="Feature:JobStapleAllDocuments">ns0000:QVStapleLocation</qv:replacer>
  <qv:cap name="Staple"><qv:enumreplacer name="Options:JobStapleAllDocuments">
    <qv:enumvalue name="psk:StapleTopLeft">ns0000:TopLeft</qv:enumvalue>
    <qv:enumvalue name="psk:None">ns0000:Off</qv:enumvalue>
  </qv:enumreplacer></qv:cap>
</qv:printerdef>)");
  const auto set = CPrinterProperty::CreateCapabilitySet();
  CCapabilityMapper mapper(wrapper_);
  // The definition file is passed as the mapper's custom database; its DriverName has to match the
  // driver of the printer being mapped.
  ASSERT_TRUE(mapper.MapPrinter("Tickets_Renamed", set.get(), dir.File("db.xml")));
  EXPECT_EQ(set->GetInt32(6, 0), 0x1);  // top left only
  namespace protocol = Quorvane::QVAutolink::Protocol;
  const auto* stapleDefault =
      static_cast<const protocol::CInt8Parameter*>(set->Get(protocol::MakeTag(4, protocol::PT_INT8), 0));
  ASSERT_NE(stapleDefault, nullptr);
  // The current choice read from the driver option: lpoptions sets QVStapleLocation=TopLeft for
  // Tickets_Renamed.
  EXPECT_EQ(stapleDefault->GetValue(), 1);
  // Stapling still counts as offered in the general capability flags.
  EXPECT_NE(set->GetInt32(2, 0) & kCapStaple, 0);
}

}  // namespace
