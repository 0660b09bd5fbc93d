#include <gtest/gtest.h>

#include <thread>

#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/SheetApply.h"
#include "foundation/text/StringTable.h"
#include "support/SheetTestSupport.h"

namespace {

// A client with two printers, the connection service configured but not in use, and every page
// of the sheet shown with the values the configuration has.
struct Scenario {
  Scenario() {
    t.printers.Add(1, "Office");
    t.printers.Add(2, "Lab", false, "PS");
    CConfiguration& c = t.config.values;
    c.m_bUseWDefault = 1;
    c.m_bDefaultState = 1;
    c.m_bSendProperties = FALSE;
    c.m_nPort = 4000;
    c.m_lstPrinterClasses = {"PCL5", "PS", "TXT"};
    c.m_ConnInfo.m_ConnSvc.m_strConnServer = "gw.example.com";
    c.m_ConnInfo.m_ConnSvc.m_nConnUID = 7;
    c.m_ConnInfo.m_ConnSvc.m_nConnAuthKey = 1234;

    v.setup = {true, false, "Lab", true};
    v.assignment.initialised = true;
    v.assignment.sendProperties = false;
    v.assignment.printers = t.printers.records;
    v.advanced = {true, false, "0", "4000", false};
    v.connSvc = ConnSvcValues{true, "gw.example.com", false, "4001", "7", "1234", "0", "300"};
  }

  // Nothing of the sheet reached the configuration or the printer list.
  void ExpectUntouched() {
    const CConfiguration& c = t.config.values;
    EXPECT_EQ(c.m_bUseWDefault, 1);
    EXPECT_EQ(c.m_strSelectedPrinter, "");
    EXPECT_EQ(c.m_nPort, 4000);
    EXPECT_EQ(c.m_nBandwidth, 0);
    EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_nConnUID, 7u);
    EXPECT_EQ(c.m_lstPrinterClasses.size(), 3u);
    EXPECT_TRUE(t.printers.applied.empty());
    EXPECT_TRUE(t.printers.defaultPrinters.empty());
    EXPECT_EQ(t.printers.revision, 2);
    EXPECT_TRUE(t.core.connectionModes.empty());
  }

  sheettest::TestServices t;
  SheetValues v;
};

}  // namespace

TEST(SheetApplyTest, AllPagesApplied) {
  Scenario sc;
  auto& t = sc.t;
  auto& v = sc.v;
  v.setup.defaultState = false;
  v.assignment.sendProperties = true;
  v.assignment.printers[1].m_bEnabled = TRUE;
  v.advanced = {true, true, "64", "4100", false};
  v.typedClasses = {"XPS"};
  t.core.variant.build = UiBuild::Desktop;
  auto s = t.Bind();
  ASSERT_FALSE(ApplySheet(v, s));
  const CConfiguration& c = t.config.values;
  EXPECT_EQ(c.m_bUseWDefault, 0);
  EXPECT_EQ(c.m_strSelectedPrinter, "Lab");
  EXPECT_EQ(t.printers.defaultPrinters, std::vector<std::string>{"Lab"});
  EXPECT_EQ(c.m_bDefaultState, 0);
  EXPECT_EQ(c.m_bSendProperties, TRUE);
  // Two changes that each ask for a new revision give one: the second finds it moved.
  EXPECT_EQ(t.printers.revision, 3);
  ASSERT_EQ(t.printers.applied.size(), 2u);
  EXPECT_EQ(t.printers.applied[1].m_bEnabled, TRUE);
  EXPECT_EQ(c.m_nBandwidth, 64000);
  EXPECT_EQ(c.m_nPort, 4100);
  EXPECT_EQ(c.m_lstPrinterClasses.back(), "XPS");
  // The listeners moved to the new port before it was taken; the connection settings did not
  // change, so nothing restarts.
  EXPECT_EQ(t.core.moves, std::vector<int>{4100});
  EXPECT_TRUE(t.core.connectionModes.empty());
  EXPECT_TRUE(t.boxes.shown.empty());
}

TEST(SheetApplyTest, RevisionFollowsEachChangeOnce) {
  struct Case {
    bool defaultStateChanged;
    bool sendPropertiesOn;
    int revision;
  };
  for (const Case& c : {Case{false, false, 2}, Case{true, false, 3}, Case{false, true, 3}, Case{true, true, 3}}) {
    Scenario sc;
    auto& t = sc.t;
    auto& v = sc.v;
    t.printers.revision = 2;
    t.config.values.m_bDefaultState = 1;
    t.config.values.m_bSendProperties = FALSE;
    v.setup.defaultState = !c.defaultStateChanged;
    v.assignment.sendProperties = c.sendPropertiesOn;
    auto s = t.Bind();
    ASSERT_FALSE(ApplySheet(v, s));
    EXPECT_EQ(t.printers.revision, c.revision) << c.defaultStateChanged << c.sendPropertiesOn;
  }
}

// A field that fails on any page keeps every page's values out, whatever page it is on.
TEST(SheetApplyTest, FailingFieldLeavesEverythingAsItWas) {
  struct Case {
    const char* what;
    void (*spoil)(SheetValues&);
    UINT page;
    UINT control;
    const char* box;
    std::optional<std::string> reset;
    // The listeners cannot move to the new port (the socket error).
    LONG moveError = 0;
  };
  const Case cases[] = {
      {"bandwidth 0", [](SheetValues& v) { v.advanced = {true, true, "0", "4000", false}; }, IDD_ADVANCED, 1041,
       "Enter an integer between 1 and 10000.", std::string("0")},
      {"bandwidth 10001", [](SheetValues& v) { v.advanced = {true, true, "10001", "4000", false}; }, IDD_ADVANCED,
       1041, "Enter an integer between 1 and 10000.", std::string("0")},
      {"bandwidth text", [](SheetValues& v) { v.advanced.bandwidthText = "fast"; }, IDD_ADVANCED, 1041,
       "Enter a positive integer.", std::nullopt},
      {"port 0", [](SheetValues& v) { v.advanced.portText = "0"; }, IDD_ADVANCED, 1004,
       "Enter an integer between 1 and 65534.", std::nullopt},
      // The listeners take no 65535.
      {"port 65535", [](SheetValues& v) { v.advanced.portText = "65535"; }, IDD_ADVANCED, 1004,
       "Enter an integer between 1 and 65534.", std::nullopt},
      {"server digits", [](SheetValues& v) { v.connSvc->server = "4711", v.connSvc->serverModified = true; },
       IDD_CONNSVC, 1103, "The network address is invalid.", std::nullopt},
      {"key negative", [](SheetValues& v) { v.connSvc->authKeyText = "-1"; }, IDD_CONNSVC, 1027,
       "Enter a positive integer.", std::nullopt},
      {"retry too big", [](SheetValues& v) { v.connSvc->retryText = "2147483648"; }, IDD_CONNSVC, 1079,
       "Enter an integer between 0 and 2147483647.", std::nullopt},
      {"gateway port", [](SheetValues& v) { v.connSvc->portText = "65536"; }, IDD_CONNSVC, 1077,
       "Enter an integer between 1 and 65535.", std::nullopt},
      // A port some other program listens on is not taken; the client stays where it is.
      {"port occupied", [](SheetValues& v) { v.advanced.portText = "4100"; }, IDD_ADVANCED, 1004,
       "The specified TCP port is already occupied by an application. Port number: 4100", std::nullopt,
       WSAEADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc;
    auto& t = sc.t;
    auto& v = sc.v;
    v.typedClasses = {"XPS"};
    c.spoil(v);
    t.core.variant.build = UiBuild::Desktop;
    t.core.moveError = c.moveError;
    // While a box is open the client's other threads (its jobs) can take the configuration lock.
    bool lockFree = false;
    t.boxes.whileShown = [&] {
      std::thread([&] {
        lockFree = t.config.lock.try_lock();
        if (lockFree) t.config.lock.unlock();
      }).join();
    };
    auto s = t.Bind();
    const std::optional<SheetFault> fault = ApplySheet(v, s);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->page, c.page);
    EXPECT_EQ(fault->control, c.control);
    EXPECT_EQ(fault->resetText, c.reset);
    EXPECT_EQ(fault->selectAll, c.control == 1103 || c.moveError != 0);
    EXPECT_TRUE(lockFree);
    ASSERT_EQ(t.boxes.shown.size(), 1u);
    EXPECT_EQ(t.boxes.shown[0].text, c.box);
    // The key never reaches a box.
    EXPECT_EQ(t.boxes.shown[0].text.find("1234"), std::string::npos);
    sc.ExpectUntouched();
  }
}

// A language module's texts are shown as they stand, with the port filled in: conversion
// specifiers in them are text, never a format.
TEST(SheetApplyTest, PortBoxesShowTheLanguageModulesTextsAsTheyStand) {
  struct Case {
    const char* what;
    LONG moveError;
    const char* box;
  };
  const Case cases[] = {
      {"port occupied", WSAEADDRINUSE, "Port 4100 %s%x%n%% is taken"},
      {"socket failure", WSAEACCES, "Cannot listen %s%n%x (4100)"},
  };
  auto texts = std::make_unique<CStringTable>();
  texts->Set(13, "Port %lu %s%x%n%% is taken");
  texts->Set(14, "Cannot listen %s%n%x");
  SetLanguageStrings(std::move(texts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc;
    sc.v.advanced.portText = "4100";
    sc.t.core.variant.build = UiBuild::Desktop;
    sc.t.core.moveError = c.moveError;
    auto s = sc.t.Bind();
    ASSERT_TRUE(ApplySheet(sc.v, s));
    ASSERT_EQ(sc.t.boxes.shown.size(), 1u);
    EXPECT_EQ(sc.t.boxes.shown[0].text, c.box);
  }
  SetLanguageStrings(nullptr);
}

TEST(SheetApplyTest, RestrictedUserAppliesOnlySetup) {
  Scenario sc;
  auto& t = sc.t;
  auto& v = sc.v;
  t.config.values.m_bAdminOnly = TRUE;
  t.core.admin = false;
  // The other pages hold what would fail or change: none of it is looked at.
  v.advanced = {true, true, "0", "0", true};
  v.connSvc->server = "4711";
  v.connSvc->serverModified = true;
  v.assignment.sendProperties = true;
  v.typedClasses = {"XPS"};
  auto s = t.Bind();
  ASSERT_FALSE(ApplySheet(v, s));
  EXPECT_EQ(t.config.values.m_strSelectedPrinter, "Lab");
  EXPECT_EQ(t.printers.defaultPrinters, std::vector<std::string>{"Lab"});
  EXPECT_EQ(t.config.values.m_bSendProperties, FALSE);
  EXPECT_TRUE(t.printers.applied.empty());
  EXPECT_EQ(t.config.values.m_nPort, 4000);
  EXPECT_EQ(t.config.values.m_lstPrinterClasses.size(), 3u);
  EXPECT_TRUE(t.boxes.shown.empty());
}

// "&Use Connection Service" and changed gateway settings, per program.
TEST(SheetApplyTest, ConnectionServiceModes) {
  struct Case {
    const char* what;
    UiBuild build;
    bool configOnly;
    int modeBefore;
    bool checked;
    const char* server;
    int modeAfter;
    std::vector<BOOL> calls;
  };
  const Case cases[] = {
      {"switch on", UiBuild::Desktop, false, 0, true, "gw.example.com", MODE_CONNSVC, {TRUE}},
      // Switched on with new settings: one connect, no second restart.
      {"on, new server", UiBuild::Desktop, false, 0, true, "gw2.example.com", MODE_CONNSVC, {TRUE}},
      {"switch off", UiBuild::Desktop, false, MODE_CONNSVC | MODE_NOLISTENRESTART, false, "gw.example.com", 0, {FALSE}},
      {"new server", UiBuild::Service, false, MODE_CONNSVC, true, "192.0.2.1", MODE_CONNSVC, {FALSE}},
      {"unchanged", UiBuild::Service, false, MODE_CONNSVC, true, "GW.example.com", MODE_CONNSVC, {}},
      {"config on", UiBuild::Service, true, 0, true, "gw2.example.com", MODE_CONNSVC, {}},
      {"config off", UiBuild::Service, true, MODE_CONNSVC | MODE_CONNSVC_ONDEMAND, false, "gw.example.com",
       MODE_CONNSVC_ONDEMAND, {}},
      // The library never touches the mode.
      {"library", UiBuild::Library, false, 0, true, "gw2.example.com", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario sc;
    auto& t = sc.t;
    auto& v = sc.v;
    t.core.variant.build = c.build;
    t.core.variant.configOnly = c.configOnly;
    t.config.values.m_ConnInfo.m_nConnMode = c.modeBefore;
    v.advanced.useConnSvc = c.checked;
    v.connSvc->server = c.server;
    v.connSvc->serverModified = true;
    auto s = t.Bind();
    ASSERT_FALSE(ApplySheet(v, s));
    EXPECT_EQ(t.config.values.m_ConnInfo.m_nConnMode, c.modeAfter);
    EXPECT_EQ(t.core.connectionModes, c.calls);
    if (c.build != UiBuild::Library) {
      EXPECT_EQ(t.config.values.m_ConnInfo.m_ConnSvc.m_strConnServer, c.server);
    } else {
      EXPECT_EQ(t.config.values.m_ConnInfo.m_ConnSvc.m_strConnServer, "gw.example.com");
    }
  }
}

// /GUI: the remote client's settings port follows the new port; nothing restarts here.
TEST(SheetApplyTest, GuiModeTakesNewPortForTheRemoteClient) {
  Scenario sc;
  auto& t = sc.t;
  auto& v = sc.v;
  t.core.variant = {UiBuild::Service, true, false, "192.0.2.7"};
  v.advanced.portText = "4005";
  auto s = t.Bind();
  ASSERT_FALSE(ApplySheet(v, s));
  EXPECT_EQ(t.core.remotePort, 4005);
  EXPECT_EQ(t.config.values.m_nPort, 4005);
}

// Pages never shown are neither checked nor applied.
TEST(SheetApplyTest, UninitialisedPagesAreLeftAlone) {
  Scenario sc;
  auto& t = sc.t;
  auto& v = sc.v;
  v.assignment.initialised = false;
  v.advanced = {false, true, "0", "0", true};
  v.connSvc->initialised = false;
  v.connSvc->portText = "x";
  auto s = t.Bind();
  ASSERT_FALSE(ApplySheet(v, s));
  EXPECT_TRUE(t.printers.applied.empty());
  EXPECT_EQ(t.config.values.m_nPort, 4000);
  EXPECT_EQ(t.config.values.m_strSelectedPrinter, "Lab");
}
