/*
 * Checks the base CConfiguration object without any store behind it. It covers the constructor
 * defaults and the parsing of "uid:key@host[:port]" text into the connection fields. It also
 * covers how connection infos compare, the status text, CopyFrom with its owner callbacks, and the
 * choice of current printer through a stub spooler. Each test builds its own CConfiguration. The
 * settings-GUI mode is static, so the status test sets it back to FALSE before it finishes, which
 * keeps the other tests unaffected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config/Configuration.h"
#include "platform/print/Spooler.h"

namespace {

// Records each owner callback so a test can count the calls and see their arguments. CopyFrom is
// expected to reach UpdateCachingEnabled and SetDefaultPrinter through it.
struct RecordingOwner : CConfigurationOwner {
  void UpdateCachingEnabled() override { ++cachingUpdates; }
  void SetDefaultPrinter(const std::string& name) override { defaultPrinters.push_back(name); }
  void EnableAllPrinters(BOOL enable) override { enabled.push_back(enable); }
  int cachingUpdates = 0;
  std::vector<std::string> defaultPrinters;
  std::vector<BOOL> enabled;
};

}  // namespace

// The listening port (4000) and the connection-service port (4001) have separate defaults. An
// empty server makes HasServer false.
TEST(ConfigurationTest, Defaults) {
  CConfiguration config;
  EXPECT_EQ(config.m_nVersion, 8);
  EXPECT_EQ(config.m_nClientFlags, 0);
  EXPECT_TRUE(config.m_lstPrinterClasses.empty());
  EXPECT_EQ(config.m_bAdminOnly, FALSE);
  EXPECT_EQ(config.m_strSelectedPrinter, "");
  EXPECT_EQ(config.m_bDefaultState, 1);
  EXPECT_EQ(config.m_bUseWDefault, 1);
  EXPECT_EQ(config.m_nTrashInterval, 1);
  EXPECT_EQ(config.m_nBandwidth, 0);
  EXPECT_EQ(config.m_nPort, 4000);
  EXPECT_EQ(config.m_nBillingID, 0);
  EXPECT_EQ(config.m_nStartDelay, 0);
  EXPECT_EQ(config.m_nPacketSize, 0);
  EXPECT_EQ(config.m_bNoRegistry, 0);
  EXPECT_EQ(config.m_nReserved, 0);
  EXPECT_EQ(config.m_bSendProperties, TRUE);
  EXPECT_EQ(config.m_strCertName, "");
  EXPECT_EQ(config.m_strReserved, "");
  EXPECT_EQ(config.m_nCertStore, 0);
  EXPECT_EQ(config.m_strConnStatus, "");
  // The constructor allocates the module-version object, so later tests may dereference it without
  // a check.
  ASSERT_NE(config.m_pModVer, nullptr);
  const CQVConnInfo& conn = config.m_ConnInfo;
  EXPECT_EQ(conn.m_nConnMode, 0);
  EXPECT_EQ(conn.m_nKeepAlive, 0);
  EXPECT_EQ(conn.m_nIdleTimeout, 0);
  EXPECT_EQ(conn.m_ConnSvc.m_nConnUID, 0u);
  EXPECT_EQ(conn.m_ConnSvc.m_nConnAuthKey, 0u);
  EXPECT_EQ(conn.m_ConnSvc.m_nConnPort, 4001u);
  EXPECT_EQ(conn.m_ConnSvc.m_nConnWait, 300u);
  EXPECT_EQ(conn.m_ConnSvc.m_strConnServer, "");
  EXPECT_FALSE(conn.HasServer());
}

// Every case starts from mode MODE_CONNSVC_ONDEMAND | MODE_NOLISTENRESTART with server "before".
// Rejected text therefore shows up as an untouched mode and server. Accepted text sets the mode to
// exactly MODE_CONNSVC and drops the other bits.
TEST(ConfigurationTest, ParseConnSvcOptionTable) {
  struct Case {
    const char* text;
    bool changes;
    DWORD uid, key, port;
    const char* host;
  };
  // A 255-character host is accepted and a 256-character one is rejected, so these two strings sit
  // on either side of the limit.
  const std::string longHost(256, 'h');
  const std::string longText = "1:2@" + longHost + ":5000";
  const std::string maxHostText = "1:2@" + std::string(255, 'h');
  // A missing port, or a colon with nothing after it, falls back to 4001. A uid of 4294967295 fits
  // a DWORD, while 4294967296 is rejected. Port 65535 is accepted and 70000 is not. A missing key,
  // '@' or host rejects the whole text.
  const Case cases[] = {
      {"12:34@gateway:5000", true, 12, 34, 5000, "gateway"},
      {"12:34@gateway", true, 12, 34, 4001, "gateway"},
      {"12:34@gateway:", true, 12, 34, 4001, "gateway"},
      {"4294967295:0@g:65535", true, 4294967295u, 0, 65535, "g"},
      {maxHostText.c_str(), true, 1, 2, 4001, nullptr},
      {"12@gateway:5000", false, 0, 0, 0, nullptr},
      {"12:@gateway", false, 0, 0, 0, nullptr},
      {"12:34gateway", false, 0, 0, 0, nullptr},
      {"12:34@", false, 0, 0, 0, nullptr},
      {"12:34@:5000", false, 0, 0, 0, nullptr},
      {"4294967296:1@g", false, 0, 0, 0, nullptr},
      {"1:2@g:70000", false, 0, 0, 0, nullptr},
      {longText.c_str(), false, 0, 0, 0, nullptr},
      {"", false, 0, 0, 0, nullptr},
  };
  // Each case gets a fresh configuration, so a parse can only change fields its own text touched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CConfiguration config;
    config.m_ConnInfo.m_nConnMode = MODE_CONNSVC_ONDEMAND | MODE_NOLISTENRESTART;
    config.m_ConnInfo.m_ConnSvc.m_strConnServer = "before";
    config.ParseConnSvcOption(c.text);
    const ConnSvcInfo& svc = config.m_ConnInfo.m_ConnSvc;
    if (!c.changes) {
      EXPECT_EQ(config.m_ConnInfo.m_nConnMode, MODE_CONNSVC_ONDEMAND | MODE_NOLISTENRESTART);
      EXPECT_EQ(svc.m_strConnServer, "before");
      continue;
    }
    EXPECT_EQ(config.m_ConnInfo.m_nConnMode, MODE_CONNSVC);
    EXPECT_EQ(svc.m_nConnUID, c.uid);
    EXPECT_EQ(svc.m_nConnAuthKey, c.key);
    EXPECT_EQ(svc.m_nConnPort, c.port);
    // The host is left unchecked only for the 255-character case, where the table holds no literal
    // to compare against.
    if (c.host != nullptr) {
      EXPECT_EQ(svc.m_strConnServer, c.host);
    }
  }
  // Null text is accepted and leaves a fresh configuration in mode 0.
  CConfiguration config;
  config.ParseConnSvcOption(nullptr);
  EXPECT_EQ(config.m_ConnInfo.m_nConnMode, 0);
}

// Each pair is checked in both orders, so IsDifferent must give the same answer either way. With
// both modes 0 nothing else is compared. The server name is compared without regard to case. Wait
// and keep-alive never count: the "server case only" pair differs in both (4 vs 9, 5 vs 9) yet is
// equal.
TEST(ConfigurationTest, IsDifferentTable) {
  // Arguments run mode, server, uid, port, key, wait, keepAlive, with the port before the key. The
  // table rows must follow that order.
  auto make = [](int mode, const char* server, DWORD uid, DWORD port, DWORD key, DWORD wait,
                 int keepAlive) {
    CQVConnInfo info;
    info.m_nConnMode = mode;
    info.m_ConnSvc.m_strConnServer = server;
    info.m_ConnSvc.m_nConnUID = uid;
    info.m_ConnSvc.m_nConnPort = port;
    info.m_ConnSvc.m_nConnAuthKey = key;
    info.m_ConnSvc.m_nConnWait = wait;
    info.m_nKeepAlive = keepAlive;
    return info;
  };
  struct Case {
    const char* what;
    CQVConnInfo a, b;
    BOOL different;
  };
  const Case cases[] = {
      {"mode 0, other server", make(0, "a", 1, 1, 1, 1, 1), make(0, "b", 2, 2, 2, 2, 2), FALSE},
      {"modes differ", make(1, "a", 1, 1, 1, 1, 1), make(5, "a", 1, 1, 1, 1, 1), TRUE},
      {"server case only", make(1, "GW", 1, 2, 3, 4, 5), make(1, "gw", 1, 2, 3, 9, 9), FALSE},
      {"other key", make(1, "gw", 1, 2, 3, 4, 5), make(1, "gw", 1, 2, 4, 4, 5), TRUE},
      {"other id", make(1, "gw", 1, 2, 3, 4, 5), make(1, "gw", 7, 2, 3, 4, 5), TRUE},
      {"other port", make(4, "gw", 1, 2, 3, 4, 5), make(4, "gw", 1, 8, 3, 4, 5), TRUE},
      {"other server", make(1, "gw", 1, 2, 3, 4, 5), make(1, "gx", 1, 2, 3, 4, 5), TRUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.IsDifferent(c.b), c.different) << c.what;
    EXPECT_EQ(c.b.IsDifferent(c.a), c.different) << c.what;
  }
}

// A fresh configuration in mode 0 gives an empty string even when connected. After parsing, the
// text shows "host:port uid:" and stars in place of the key. Passing FALSE gives "Not connected"
// whatever the settings are.
TEST(ConfigurationTest, ConnStatusTextMasksTheKey) {
  CConfiguration config;
  std::string text = "x";
  config.GetConnStatusText(text, TRUE);
  EXPECT_EQ(text, "");

  config.ParseConnSvcOption("12:987654@gw:5000");
  config.GetConnStatusText(text, TRUE);
  EXPECT_EQ(text, "Connected:  gw:5000 12:**** ");
  EXPECT_EQ(text.find("987654"), std::string::npos);
  config.GetConnStatusText(text, FALSE);
  EXPECT_EQ(text, "Not connected");

  config.m_strConnStatus = "remote text";
  // In settings-GUI mode the stored status string is returned as it is. SupportsConnSvc then
  // depends on the version: 2 fails and 3 passes.
  CConfiguration::SetSettingsGuiMode(TRUE);
  config.GetConnStatusText(text, TRUE);
  EXPECT_EQ(text, "remote text");
  config.m_nVersion = 2;
  EXPECT_FALSE(config.SupportsConnSvc());
  config.m_nVersion = 3;
  EXPECT_TRUE(config.SupportsConnSvc());
  // Outside GUI mode the version is not consulted, so even version 1 reports support.
  CConfiguration::SetSettingsGuiMode(FALSE);
  config.m_nVersion = 1;
  EXPECT_TRUE(config.SupportsConnSvc());
}

// Every field of the source is set to a value other than its default. That way a field CopyFrom
// skipped would show up as a mismatch.
TEST(ConfigurationTest, CopyFromTakesEverythingAndTellsTheOwner) {
  CConfiguration source;
  source.m_nVersion = 5;
  source.m_nClientFlags = 0x80;
  source.m_lstPrinterClasses = {"PS", "TXT"};
  source.m_bAdminOnly = TRUE;
  source.m_strSelectedPrinter = "laser";
  source.m_bDefaultState = 0;
  source.m_bUseWDefault = 0;
  source.m_nTrashInterval = 7;
  source.m_nBandwidth = 64000;
  source.m_nPort = 4100;
  source.m_nBillingID = 9;
  source.m_nStartDelay = 3;
  source.m_nPacketSize = 512;
  source.m_bNoRegistry = 0;
  source.m_nReserved = 11;
  source.m_bSendProperties = FALSE;
  source.m_strCertName = "cert";
  source.m_strReserved = "res";
  source.m_nCertStore = 2;
  source.m_strConnStatus = "status";
  source.ParseConnSvcOption("1:2@gw:4444");
  source.m_ConnInfo.m_nKeepAlive = 30;
  source.m_pModVer->m_strClientVersion = "9.9.9.9";
  source.m_pModVer->m_nClientSpecifier = 4;

  CConfiguration live;
  // These start out different from the source, to show that CopyFrom overwrites m_bNoRegistry and
  // replaces the list rather than merging it.
  live.m_bNoRegistry = 1;
  live.m_lstPrinterClasses = {"old"};
  // With the target's module-version object gone, CopyFrom must allocate a new one before copying
  // into it.
  live.m_pModVer.reset();
  RecordingOwner owner;
  live.SetOwner(&owner);
  live.CopyFrom(source);
  // Detached straight after the copy so the local owner is not left attached to the configuration.
  live.SetOwner(nullptr);

  EXPECT_EQ(live.m_nVersion, 5);
  EXPECT_EQ(live.m_nClientFlags, 0x80);
  EXPECT_EQ(live.m_lstPrinterClasses, source.m_lstPrinterClasses);
  EXPECT_EQ(live.m_bAdminOnly, TRUE);
  EXPECT_EQ(live.m_strSelectedPrinter, "laser");
  EXPECT_EQ(live.m_bDefaultState, 0);
  EXPECT_EQ(live.m_bUseWDefault, 0);
  EXPECT_EQ(live.m_nTrashInterval, 7);
  EXPECT_EQ(live.m_nBandwidth, 64000);
  EXPECT_EQ(live.m_nPort, 4100);
  EXPECT_EQ(live.m_nBillingID, 9);
  EXPECT_EQ(live.m_nStartDelay, 3);
  EXPECT_EQ(live.m_nPacketSize, 512);
  EXPECT_EQ(live.m_bNoRegistry, 0);
  EXPECT_EQ(live.m_nReserved, 11);
  EXPECT_EQ(live.m_bSendProperties, FALSE);
  EXPECT_EQ(live.m_strCertName, "cert");
  EXPECT_EQ(live.m_strReserved, "res");
  EXPECT_EQ(live.m_nCertStore, 2);
  EXPECT_EQ(live.m_strConnStatus, "status");
  EXPECT_FALSE(live.m_ConnInfo.IsDifferent(source.m_ConnInfo));
  EXPECT_EQ(live.m_ConnInfo.m_nKeepAlive, 30);
  ASSERT_NE(live.m_pModVer, nullptr);
  EXPECT_EQ(live.m_pModVer->m_strClientVersion, "9.9.9.9");
  EXPECT_EQ(live.m_pModVer->m_nClientSpecifier, 4);
  // A single copy gives one caching update and one SetDefaultPrinter call, carrying the selected
  // printer.
  EXPECT_EQ(owner.cachingUpdates, 1);
  EXPECT_EQ(owner.defaultPrinters, std::vector<std::string>{"laser"});

  // A configuration that is not the application's does not reach the owner.
  CConfiguration other;
  // The owner is attached to live, but the copy is done by other. The count staying at 1 shows the
  // callbacks come only through the configuration the owner belongs to.
  live.SetOwner(&owner);
  other.CopyFrom(source);
  live.SetOwner(nullptr);
  EXPECT_EQ(owner.cachingUpdates, 1);
}

namespace {

// A stub spooler with no printers that only answers default-printer queries. When readable is
// false, TryGetDefaultPrinter fails and leaves the caller's name untouched.
class DefaultOnlySpooler : public platform::Spooler {
 public:
  std::vector<platform::SpoolerPrinter> EnumPrinters() override { return {}; }
  std::string GetDefaultPrinter() override { return defaultPrinter; }
  bool TryGetDefaultPrinter(std::string& name) override {
    if (readable) name = defaultPrinter;
    return readable;
  }
  bool PrinterExists(const std::string&) override { return false; }
  std::unique_ptr<platform::SpoolerDocument> StartDocument(
      const std::string&, const std::string&, const std::string&, const std::string&,
      const std::vector<std::pair<std::string, std::string>>&) override {
    return nullptr;
  }
  std::string defaultPrinter;
  bool readable = true;
};

}  // namespace

// The system default printer with "UseWDefault", else the selection (even when empty); a system
// default that cannot be read is no printer at all, not an empty one.
TEST(ConfigurationTest, CurrentPrinterFollowsTheSystemDefaultOrTheSelection) {
  struct Case {
    int useWDefault;
    const char* selected;
    bool readable;
    BOOL result;
    const char* name;  // after the call, which starts with "before"
  };
  // With UseWDefault 1, a readable default gives "office". An unreadable one returns FALSE and
  // keeps "before", even though "laser" is selected. With UseWDefault 0 the selection is returned
  // even when empty, and whether the default is readable does not matter.
  const Case cases[] = {
      {1, "", true, TRUE, "office"},        {1, "laser", false, FALSE, "before"},
      {0, "", true, TRUE, ""},              {0, "laser", true, TRUE, "laser"},
      {0, "laser", false, TRUE, "laser"},
  };
  // One spooler serves every case, so readable is reset in each iteration before the call.
  DefaultOnlySpooler spooler;
  spooler.defaultPrinter = "office";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("UseWDefault ") + std::to_string(c.useWDefault) + ", selected '" + c.selected +
                 (c.readable ? "'" : "', default unreadable"));
    CConfiguration config;
    config.m_bUseWDefault = c.useWDefault;
    config.m_strSelectedPrinter = c.selected;
    spooler.readable = c.readable;
    std::string name = "before";
    EXPECT_EQ(config.GetCurrentPrinterName(spooler, name), c.result);
    EXPECT_EQ(name, c.name);
  }
}
