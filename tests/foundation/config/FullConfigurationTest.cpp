/*
 * Checks CFullConfiguration, the configuration backed by a machine store and a user store. It
 * covers which store Load reads and Save writes, the range and type rules applied to stored
 * values, and the reading of strings and multi-strings. It also covers the policy key, keeping the
 * connection auth key in a separate secret file, and CopyFrom preserving machine-only values. The
 * stores are CMyRegistry objects whose test subclasses refuse writes, fail to open or fail writes
 * on demand. MakeConfig hands both stores to the configuration, machine first. The fixture's
 * TempRegistry gives each test fresh registry contents, and its raw helpers write values straight
 * into the machine's client key.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/FullConfiguration.h"
#include "foundation/config/SecretValues.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using Strings = std::vector<std::string>;

// A store the process may read but not write.
class ReadOnlyStore : public CMyRegistry {
 public:
  // Opens the key normally, then clears m_writable so the configuration treats this store as
  // read-only. The write overrides fail as well, in case a write is attempted anyway.
  LONG Open(int root) override {
    LONG result = CMyRegistry::Open(root);
    m_writable = FALSE;
    return result;
  }
  BOOL WriteProfileInt(const char*, DWORD) override { return FALSE; }
  BOOL WriteProfileString(const char*, const char*) override { return FALSE; }
  BOOL DeleteValue(const char*) override { return FALSE; }
};

// A store that could not be opened at all.
class FailedStore : public CMyRegistry {
 public:
  // Never opens anything. It sets m_failed and returns ERROR_ACCESS_DENIED.
  LONG Open(int) override {
    m_failed = TRUE;
    return ERROR_ACCESS_DENIED;
  }
};

// A writable store whose writes fail while `failing` is set.
class FlakyStore : public CMyRegistry {
 public:
  // Holds a pointer to a flag the test owns, so flipping that flag between saves makes writes fail
  // or succeed. The flag must outlive the store.
  explicit FlakyStore(bool* failing) : m_failing(failing) {}
  BOOL WriteProfileInt(const char* name, DWORD value) override {
    return *m_failing ? FALSE : CMyRegistry::WriteProfileInt(name, value);
  }
  BOOL WriteProfileString(const char* name, const char* text) override {
    return *m_failing ? FALSE : CMyRegistry::WriteProfileString(name, text);
  }

 private:
  bool* m_failing;
};

enum class Kind { Normal, ReadOnly, Failed, Missing };

// Missing returns nullptr, which stands for no store at all. Every other kind is opened on the
// given root before it is returned.
std::unique_ptr<CMyRegistry> MakeStore(Kind kind, int root) {
  std::unique_ptr<CMyRegistry> store;
  switch (kind) {
    case Kind::Normal:
      store = std::make_unique<CMyRegistry>();
      break;
    case Kind::ReadOnly:
      store = std::make_unique<ReadOnlyStore>();
      break;
    case Kind::Failed:
      store = std::make_unique<FailedStore>();
      break;
    case Kind::Missing:
      return nullptr;
  }
  store->Open(root);
  return store;
}

// The constructor takes the machine store first and the user store second. The user store defaults
// to a normal one.
std::unique_ptr<CFullConfiguration> MakeConfig(Kind machine, Kind user = Kind::Normal) {
  return std::make_unique<CFullConfiguration>(MakeStore(machine, STORE_MACHINE),
                                              MakeStore(user, STORE_USER));
}

class FullConfigurationTest : public testing::Test {
 protected:
  // Raw access to the machine's Client key (or the policy key).
  void SetRaw(const char* name, DWORD type, const std::string& bytes,
              const char* path = CLIENT_KEY_PATH) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    platform::RegCloseKey(key);
  }
  void SetDword(const char* name, DWORD value, const char* path = CLIENT_KEY_PATH) {
    // The DWORD's in-memory bytes become the REG_DWORD data.
    SetRaw(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof(value)), path);
  }
  // A string value; `text` may hold '\0' separators, and the terminating NULs are as given.
  void SetText(const char* name, DWORD type, const std::string& text,
               const char* path = CLIENT_KEY_PATH) {
    // The UTF-8 text is converted to UTF-16LE bytes, so each '\0' in text becomes a zero code
    // unit, as a multi-string needs.
    SetRaw(name, type, platform::Utf8ToUtf16LeBytes(text, false), path);
  }
  // Quietly does nothing when the client key does not exist yet.
  void Remove(const char* name) {
    HKEY key = nullptr;
    if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
      platform::RegDeleteValue(key, name);
      platform::RegCloseKey(key);
    }
  }
  std::unique_ptr<CMyRegistry> Store(int root) { return MakeStore(Kind::Normal, root); }

  // Each call builds a new configuration from the current store contents. Tests use it to read
  // back what an earlier Save wrote.
  std::unique_ptr<CFullConfiguration> Loaded() {
    auto config = MakeConfig(Kind::Normal);
    EXPECT_TRUE(config->Load());
    return config;
  }

  qvtest::TempRegistry m_registry;
};

}  // namespace

TEST_F(FullConfigurationTest, EmptyStoresGiveTheDefaults) {
  auto config = Loaded();
  const CFullConfiguration& c = *config;
  EXPECT_EQ(c.m_nVersion, 8);
  EXPECT_EQ(c.m_nClientFlags, 0);
  EXPECT_EQ(c.m_lstPrinterClasses, (Strings{"PCL5", "PS", "TXT"}));
  EXPECT_EQ(c.m_bAdminOnly, FALSE);
  EXPECT_EQ(c.m_strSelectedPrinter, "");
  EXPECT_EQ(c.m_bDefaultState, 1);
  EXPECT_EQ(c.m_bUseWDefault, 1);
  EXPECT_EQ(c.m_nTrashInterval, 1);
  EXPECT_EQ(c.m_nBandwidth, 0);
  EXPECT_EQ(c.m_nPort, 4000);
  EXPECT_EQ(c.m_nBillingID, 0);
  EXPECT_EQ(c.m_nStartDelay, 0);
  EXPECT_EQ(c.m_nPacketSize, 0);
  EXPECT_EQ(c.m_bNoRegistry, 0);
  EXPECT_EQ(c.m_bSendProperties, TRUE);
  EXPECT_EQ(c.m_strCertName, "");
  EXPECT_EQ(c.m_nCertStore, 0);
  EXPECT_EQ(c.m_ConnInfo.m_nConnMode, 0);
  EXPECT_EQ(c.m_ConnInfo.m_nKeepAlive, 60);
  EXPECT_EQ(c.m_ConnInfo.m_nIdleTimeout, 0);
  EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_nConnWait, 300u);
  EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_strConnServer, "127.0.0.1");
  EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_nConnUID, 0u);
  EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 0u);
  EXPECT_EQ(c.m_ConnInfo.m_ConnSvc.m_nConnPort, 4001u);
  EXPECT_EQ(c.m_pModVer->m_strClientVersion, QV_VERSION_STRING);
  EXPECT_EQ(c.m_pModVer->m_nClientSpecifier, 3);
  EXPECT_EQ(c.m_lstBoundIPs, Strings{""});
  EXPECT_EQ(c.m_nPreviewPrinter, 0);
  EXPECT_EQ(c.m_bAppPrinter, FALSE);
  EXPECT_EQ(c.m_nDefPrintState, 1);
  EXPECT_EQ(c.m_nNewID, 0);
  EXPECT_EQ(c.m_bWatchPrinters, TRUE);
  EXPECT_EQ(c.m_bSetIDList, TRUE);
  EXPECT_EQ(c.m_bCachePrinterProperties, FALSE);
  EXPECT_EQ(c.m_nMaxCacheWorkerThreads, 10);
  EXPECT_EQ(c.m_nPropertyRequestTimeout, 120);
  EXPECT_EQ(c.m_strCustomMapperFile, "");
  EXPECT_EQ(c.m_bTryImpersonification, FALSE);
  EXPECT_EQ(c.m_bRestrictGUI, FALSE);
  EXPECT_TRUE(c.m_lstBlockProperties.empty());
  EXPECT_FALSE(c.m_pRmtConf.has_value());
  EXPECT_EQ(c.m_bCachePrinterIDs, FALSE);
  EXPECT_EQ(c.m_bPreferUserStore, FALSE);
  EXPECT_EQ(c.m_bMobileOpt, FALSE);
}

// The machine store's "HKCU" value chooses the user store when it is 1, but only when both stores
// are usable. A read-only, failed or missing machine store sends reads and saves to the user
// store. A failed or missing user store keeps them on the machine store. A read-only machine store
// with a failed user store still loads, but Save fails.
TEST_F(FullConfigurationTest, StoreSelectionAndReadBack) {
  struct Case {
    const char* what;
    DWORD hkcu;
    Kind machine;
    Kind user;
    BOOL loads;
    // Distinct port values in the two stores reveal which store Load read from.
    int portRead;       // 4010 from the machine store, 4020 from the user store
    const char* saved;  // the store Save writes: "HKLM", "HKCU" or nullptr (Save fails)
  };
  const Case cases[] = {
      {"HKCU 0", 0, Kind::Normal, Kind::Normal, TRUE, 4010, "HKLM"},
      {"HKCU 1", 1, Kind::Normal, Kind::Normal, TRUE, 4020, "HKCU"},
      {"HKCU 0, machine read-only", 0, Kind::ReadOnly, Kind::Normal, TRUE, 4020, "HKCU"},
      {"HKCU 1, machine read-only", 1, Kind::ReadOnly, Kind::Normal, TRUE, 4020, "HKCU"},
      {"HKCU 0, machine failed", 0, Kind::Failed, Kind::Normal, TRUE, 4020, "HKCU"},
      {"HKCU 0, machine missing", 0, Kind::Missing, Kind::Normal, TRUE, 4020, "HKCU"},
      {"HKCU 1, user failed", 1, Kind::Normal, Kind::Failed, TRUE, 4010, "HKLM"},
      {"HKCU 0, user missing", 0, Kind::Normal, Kind::Missing, TRUE, 4010, "HKLM"},
      {"machine read-only, user failed", 0, Kind::ReadOnly, Kind::Failed, TRUE, 4010, nullptr},
      {"both failed", 0, Kind::Failed, Kind::Failed, FALSE, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own registry contents, filled just below.
    qvtest::TempRegistry registry;
    {
      auto machine = Store(STORE_MACHINE);
      auto user = Store(STORE_USER);
      machine->WriteProfileInt("HKCU", c.hkcu);
      machine->WriteProfileInt("Port", 4010);
      machine->WriteProfileInt("Bandwidth", 99);
      user->WriteProfileInt("Port", 4020);
      user->WriteProfileInt("Bandwidth", 98);
    }
    auto config = MakeConfig(c.machine, c.user);
    EXPECT_EQ(config->Load(), c.loads);
    // A failed Load sets m_bNoRegistry to 1. A successful one leaves it 0.
    EXPECT_EQ(config->m_bNoRegistry, c.loads ? 0 : 1);
    if (!c.loads) {
      EXPECT_FALSE(config->Save());
      continue;
    }
    EXPECT_EQ(config->m_nPort, c.portRead);

    config->m_nPort = 4555;
    config->m_bDefaultState = 0;
    config->m_bUseWDefault = 0;
    config->m_strSelectedPrinter = "laser \u00e9";
    config->m_bSendProperties = FALSE;
    config->m_nBillingID = 7;
    config->m_nBandwidth = 0;  // the other store's value must not come back
    config->ParseConnSvcOption("5:123456@gw.example:4444");
    config->m_ConnInfo.m_ConnSvc.m_nConnWait = 30;
    config->m_lstPrinterClasses = {"PS", "X"};
    BOOL saved = config->Save();
    EXPECT_EQ(saved, c.saved != nullptr ? TRUE : FALSE);
    // Even a failed Save leaves m_bNoRegistry at 0, so the store is not given up.
    EXPECT_EQ(config->m_bNoRegistry, 0);
    if (c.saved == nullptr) {
      continue;
    }
    auto target = Store(std::string(c.saved) == "HKCU" ? STORE_USER : STORE_MACHINE);
    auto other = Store(std::string(c.saved) == "HKCU" ? STORE_MACHINE : STORE_USER);
    EXPECT_EQ(target->GetProfileInt("Port", 0), 4555u);
    // Save writes only the chosen store. The other one keeps the port written during setup.
    EXPECT_EQ(other->GetProfileInt("Port", 0), std::string(c.saved) == "HKCU" ? 4010u : 4020u);
    // The auth key from the parsed text is never written into the store as a value.
    EXPECT_FALSE(target->ValueExists("ConnAuthKey"));

    auto back = MakeConfig(c.machine, c.user);
    ASSERT_TRUE(back->Load());
    EXPECT_EQ(back->m_nPort, 4555);
    EXPECT_EQ(back->m_bDefaultState, 0);
    EXPECT_EQ(back->m_bUseWDefault, 0);
    EXPECT_EQ(back->m_strSelectedPrinter, "laser \u00e9");
    EXPECT_EQ(back->m_bSendProperties, FALSE);
    EXPECT_EQ(back->m_nBillingID, 7);
    EXPECT_EQ(back->m_nBandwidth, 0);
    EXPECT_FALSE(back->m_ConnInfo.IsDifferent(config->m_ConnInfo));
    EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 123456u);
    EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnWait, 30u);
    EXPECT_EQ(back->m_lstPrinterClasses, (Strings{"PS", "X"}));
  }
}

// A key found in clear in the store is still read, as 42. The next Save removes it from the store
// and writes the new key to the secret file.
TEST_F(FullConfigurationTest, ConnAuthKeyIsKeptApartFromTheStore) {
  Store(STORE_MACHINE)->WriteProfileInt("ConnAuthKey", 42);  // a key left in clear by older setups
  auto config = Loaded();
  EXPECT_EQ(config->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 42u);
  config->m_ConnInfo.m_ConnSvc.m_nConnAuthKey = 987654321;
  ASSERT_TRUE(config->Save());

  EXPECT_FALSE(Store(STORE_MACHINE)->ValueExists("ConnAuthKey"));
  const std::string path = CSecretValues::PathForStore(STORE_MACHINE);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the secret file (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Loaded()->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 987654321u);

  std::string status;
  config->m_ConnInfo.m_nConnMode = MODE_CONNSVC;
  config->GetConnStatusText(status, TRUE);
  // The status text never contains the key, even in connection-service mode.
  EXPECT_EQ(status.find("987654321"), std::string::npos);
}

// The settings tool writes the key where the client reads it, whatever spelling or way it uses:
// never into the store, which every user may read.
TEST_F(FullConfigurationTest, ConnAuthKeyWrittenWithTheSettingsToolStaysSecret) {
  // Runs the settings tool through the shell with its output discarded. An exit status of 0 means
  // the command succeeded.
  const std::string tool = std::string(QV_BINARY_DIR) + "/bin/qvreg ";
  auto run = [&](const std::string& args) { return std::system((tool + args + " >/dev/null 2>&1").c_str()); };
  const std::string path = CSecretValues::PathForStore(STORE_MACHINE);
  const std::string reg = std::string(::getenv("QV_REGISTRY_DIR")) + "/key.reg";

  // The key path and value name here use a different case from the client's own spelling. The
  // value still goes to the secret file rather than the store.
  ASSERT_EQ(run("add 'HKLM\\Software\\quorvane\\client' /v connauthkey /t REG_DWORD /d 777"), 0);
  EXPECT_FALSE(Store(STORE_MACHINE)->ValueExists("ConnAuthKey"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Loaded()->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 777u);

  // Not a number: refused, the key kept.
  EXPECT_NE(run("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v ConnAuthKey /t REG_SZ /d 5"), 0);
  EXPECT_EQ(Loaded()->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 777u);

  // An import replaces it the same way.
  {
    // The .reg file is closed at the end of this block, so its contents are on disk before the
    // import reads them.
    std::ofstream out(reg);
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client]\n"
           "\"ConnAuthKey\"=dword:00000309\n";
  }
  ASSERT_EQ(run("import " + reg), 0);
  EXPECT_FALSE(Store(STORE_MACHINE)->ValueExists("ConnAuthKey"));
  EXPECT_EQ(Loaded()->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 0x309u);

  // Deleting it deletes the secret; a value of that name elsewhere is an ordinary value.
  ASSERT_EQ(run("delete 'HKLM\\SOFTWARE\\Quorvane\\Client' /v ConnAuthKey"), 0);
  EXPECT_EQ(Loaded()->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 0u);
  // The same value name under another key is an ordinary string and stays readable in the store.
  ASSERT_EQ(run("add 'HKLM\\SOFTWARE\\Quorvane\\Other' /v ConnAuthKey /t REG_SZ /d x"), 0);
  HKEY other = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Other", KEY_READ, &other), ERROR_SUCCESS);
  EXPECT_EQ(platform::RegQueryValueEx(other, "ConnAuthKey", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  platform::RegCloseKey(other);
}

// The user store has failed to open, so the machine store is the only place to save. A save that
// fails while writes fail must not stop a later save once writes work again.
TEST_F(FullConfigurationTest, FailedSaveDoesNotDisableTheStore) {
  bool failing = true;
  auto flaky = std::make_unique<FlakyStore>(&failing);
  flaky->Open(STORE_MACHINE);
  auto config = std::make_unique<CFullConfiguration>(std::move(flaky),
                                                     MakeStore(Kind::Failed, STORE_USER));
  ASSERT_TRUE(config->Load());
  config->m_nPort = 4321;
  EXPECT_FALSE(config->Save());
  failing = false;
  EXPECT_TRUE(config->Save());
  EXPECT_EQ(Loaded()->m_nPort, 4321);
}

// Each value is written as a DWORD to the machine key, loaded and then removed. The rules: Port 0
// or ≥65535 becomes 4000; ConnPort 0 or out of range becomes 4001; workers outside 1..100 become
// 10; timeout outside 2..86400 becomes 120. ConnMode 3 becomes 1 and 7 becomes 5, while 2 and 6
// are kept. A stored 2 is FALSE for RestrictGUI, AdminOnly and AppPrinter but TRUE for MobileOpt.
TEST_F(FullConfigurationTest, ValueRulesTable) {
  struct Case {
    const char* name;
    DWORD stored;
    std::function<int(const CFullConfiguration&)> field;
    int expected;
  };
  auto port = [](const CFullConfiguration& c) { return c.m_nPort; };
  auto workers = [](const CFullConfiguration& c) { return c.m_nMaxCacheWorkerThreads; };
  auto timeout = [](const CFullConfiguration& c) { return c.m_nPropertyRequestTimeout; };
  auto connPort = [](const CFullConfiguration& c) {
    return static_cast<int>(c.m_ConnInfo.m_ConnSvc.m_nConnPort);
  };
  auto mode = [](const CFullConfiguration& c) { return c.m_ConnInfo.m_nConnMode; };
  auto restrict = [](const CFullConfiguration& c) { return c.m_bRestrictGUI; };
  auto admin = [](const CFullConfiguration& c) { return c.m_bAdminOnly; };
  auto appPrinter = [](const CFullConfiguration& c) { return c.m_bAppPrinter; };
  auto mobile = [](const CFullConfiguration& c) { return c.m_bMobileOpt; };
  auto send = [](const CFullConfiguration& c) { return c.m_bSendProperties; };
  const Case cases[] = {
      {"Port", 0, port, 4000},
      {"Port", 1, port, 1},
      {"Port", 65534, port, 65534},
      {"Port", 65535, port, 4000},  // no listener takes it
      {"Port", 65536, port, 4000},
      {"ConnPort", 0, connPort, 4001},
      {"ConnPort", 70000, connPort, 4001},
      {"ConnPort", 5000, connPort, 5000},
      {"MaxCacheWorkerThreads", 0, workers, 10},
      {"MaxCacheWorkerThreads", 1, workers, 1},
      {"MaxCacheWorkerThreads", 100, workers, 100},
      {"MaxCacheWorkerThreads", 101, workers, 10},
      {"PropertyRequestTimeout", 1, timeout, 120},
      {"PropertyRequestTimeout", 2, timeout, 2},
      {"PropertyRequestTimeout", 86400, timeout, 86400},
      {"PropertyRequestTimeout", 86401, timeout, 120},
      {"ConnMode", 3, mode, 1},
      {"ConnMode", 6, mode, 6},
      {"ConnMode", 7, mode, 5},
      {"ConnMode", 2, mode, 2},
      {"RestrictGUI", 2, restrict, 0},
      {"RestrictGUI", 3, restrict, 1},
      {"AdminOnly", 2, admin, 0},
      {"AdminOnly", 1, admin, 1},
      {"AppPrinter", 2, appPrinter, 0},
      {"MobileOpt", 2, mobile, 1},
      {"SendProperties", 0, send, 0},
  };
  // Removing each value after its case means the next case starts without it.
  for (const Case& c : cases) {
    SetDword(c.name, c.stored);
    EXPECT_EQ(c.field(*Loaded()), c.expected) << c.name << " = " << c.stored;
    Remove(c.name);
  }
}

// Decimal text in a REG_SZ is read as the number 4010. Load also rewrites the value as a
// REG_DWORD.
TEST_F(FullConfigurationTest, DecimalTextIsReadAndRewrittenAsNumber) {
  SetText("Port", REG_SZ, std::string("4010") + '\0');
  EXPECT_EQ(Loaded()->m_nPort, 4010);
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = REG_NONE;
  DWORD size = 0;
  // Only the type and size are queried, so no data buffer is needed.
  platform::RegQueryValueEx(key, "Port", &type, nullptr, &size);
  platform::RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(FullConfigurationTest, PrinterClassesForms) {
  struct Case {
    std::string text;
    Strings expected;
  };
  // Entries are trimmed, so " " becomes an empty entry that is kept. A field with nothing between
  // the commas is dropped, as "A,,B," shows. Text with no entries left falls back to the three
  // defaults.
  const Case cases[] = {
      {" PCL5 , ,PS", {"PCL5", "", "PS"}},
      {",,", {"PCL5", "PS", "TXT"}},
      {"", {"PCL5", "PS", "TXT"}},
      {"A,,B,", {"A", "B"}},
      {"ZPL", {"ZPL"}},
  };
  for (const Case& c : cases) {
    SetText("PrinterClasses", REG_SZ, c.text + '\0');
    EXPECT_EQ(Loaded()->m_lstPrinterClasses, c.expected) << "'" << c.text << "'";
  }
  // Saved as the entries joined with commas.
  auto config = Loaded();
  config->m_lstPrinterClasses = {"PS", "", "TXT"};
  ASSERT_TRUE(config->Save());
  std::string text;
  Store(STORE_MACHINE)->GetProfileString("PrinterClasses", "", text, 100);
  // c_str() cuts the result at its first NUL, so a stored terminator does not spoil the
  // comparison.
  EXPECT_EQ(text.c_str(), std::string("PS,,TXT"));
}

TEST_F(FullConfigurationTest, BoundIPsForms) {
  std::string many;
  Strings manyList;
  for (int i = 0; i < 300; ++i) {
    std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    many += address + '\0';
    manyList.push_back(address);
  }
  manyList.push_back("127.0.0.1");
  struct Case {
    const char* what;
    DWORD type;
    std::string data;  // without a value when empty
    Strings expected;
  };
  const Case cases[] = {
      {"missing", REG_NONE, "", {""}},
      {"one REG_SZ", REG_SZ, std::string("10.1.1.1") + '\0', {"10.1.1.1", "127.0.0.1"}},
      {"REG_SZ with comma", REG_SZ, std::string("a,b") + '\0', {"a,b", "127.0.0.1"}},
      {"multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5), {"a", "b", "127.0.0.1"}},
      {"multi without final NULs", REG_MULTI_SZ, std::string("a\0b", 3), {"a", "b", "127.0.0.1"}},
      {"loopback listed", REG_MULTI_SZ, std::string("127.0.0.1\0c\0\0", 14), {"127.0.0.1", "c"}},
      // The listener binds without the blanks: a second loopback entry would fail to listen.
      {"loopback with trailing blanks", REG_MULTI_SZ, std::string("127.0.0.1 \t\0c\0\0", 16), {"127.0.0.1 \t", "c"}},
      {"longer than the buffer", REG_MULTI_SZ, many + '\0', manyList},
  };
  for (const Case& c : cases) {
    // Removed first so that the "missing" case really has no value and each case starts clean.
    Remove("BoundIPs");
    if (c.type != REG_NONE) {
      SetText("BoundIPs", c.type, c.data);
    }
    EXPECT_EQ(Loaded()->m_lstBoundIPs, c.expected) << c.what;
  }
}

// A policy value replaces the client key's value. A REG_SZ from the policy key stays one entry,
// not split at the comma.
TEST_F(FullConfigurationTest, PolicyWinsForBlockProperties) {
  SetText("BlockProperties", REG_SZ, std::string("drvC") + '\0');
  EXPECT_EQ(Loaded()->m_lstBlockProperties, Strings{"drvC"});
  SetText("BlockProperties", REG_MULTI_SZ, std::string("drvA\0drvB\0\0", 11), POLICY_KEY_PATH);
  EXPECT_EQ(Loaded()->m_lstBlockProperties, (Strings{"drvA", "drvB"}));
  SetText("BlockProperties", REG_SZ, std::string("drvD,drvE") + '\0', POLICY_KEY_PATH);
  EXPECT_EQ(Loaded()->m_lstBlockProperties, Strings{"drvD,drvE"});
  // Only "BlockProperties" is taken from the policy key.
  SetDword("Port", 4999, POLICY_KEY_PATH);
  EXPECT_EQ(Loaded()->m_nPort, 4000);
}

// No Load here: these values are read when the configuration is constructed. A stored 5 reads as
// TRUE for CachePrinterProperties.
TEST_F(FullConfigurationTest, DirectMachineValues) {
  SetDword("WatchPrinters", 0);
  SetDword("CachePrinterProperties", 5);
  SetText("RmtConf", REG_MULTI_SZ, std::string("10.0.0.9\0host\0\0", 16));
  auto config = MakeConfig(Kind::Normal);
  EXPECT_EQ(config->m_bWatchPrinters, FALSE);
  EXPECT_EQ(config->m_bCachePrinterProperties, TRUE);
  ASSERT_TRUE(config->m_pRmtConf.has_value());
  EXPECT_EQ(*config->m_pRmtConf, (Strings{"10.0.0.9", "host"}));

  SetText("WatchPrinters", REG_SZ, std::string("0") + '\0');  // only a REG_DWORD counts
  SetText("RmtConf", REG_SZ, std::string("10.0.0.9") + '\0');
  // RmtConf counts only as a REG_MULTI_SZ. As a REG_SZ it leaves the optional empty.
  config = MakeConfig(Kind::Normal);
  EXPECT_EQ(config->m_bWatchPrinters, TRUE);
  EXPECT_FALSE(config->m_pRmtConf.has_value());
}

// Save writes a machine value only when it differs from its default. StartDelay 0 never appears in
// the store, while AdminOnly, PacketSize and ConnKeepAlive do.
TEST_F(FullConfigurationTest, MachineValuesAreSavedOnlyWhenChanged) {
  auto config = Loaded();
  config->m_bAdminOnly = TRUE;
  config->m_nPacketSize = 512;
  config->m_nStartDelay = 0;
  config->m_ConnInfo.m_nKeepAlive = 90;
  ASSERT_TRUE(config->Save());
  auto machine = Store(STORE_MACHINE);
  EXPECT_EQ(machine->GetProfileInt("AdminOnly", 0), 1u);
  EXPECT_EQ(machine->GetProfileInt("PacketSize", 0), 512u);
  EXPECT_FALSE(machine->ValueExists("StartDelay"));
  EXPECT_EQ(machine->GetProfileInt("ConnKeepAlive", 0), 90u);

  // Setting the values back to their defaults deletes them on the next Save. BillingID 3, written
  // straight into the store, is deleted too, because the configuration holds 0.
  config->m_ConnInfo.m_nKeepAlive = 60;
  config->m_bAdminOnly = FALSE;
  config->m_nBillingID = 0;
  machine->WriteProfileInt("BillingID", 3);
  ASSERT_TRUE(config->Save());
  EXPECT_FALSE(machine->ValueExists("ConnKeepAlive"));
  EXPECT_FALSE(machine->ValueExists("AdminOnly"));
  EXPECT_FALSE(machine->ValueExists("BillingID"));

  // A machine store the process may not write: unchanged values need no write...
  auto readOnly = MakeConfig(Kind::ReadOnly);
  ASSERT_TRUE(readOnly->Load());
  EXPECT_EQ(readOnly->m_nPacketSize, 512);
  EXPECT_TRUE(readOnly->Save());
  // ...a changed one is a failed save.
  readOnly->m_nPacketSize = 1024;
  EXPECT_FALSE(readOnly->Save());
}

// WriteDefPrintState(0, TRUE) stores the state and calls EnableAllPrinters(FALSE) on the owner. A
// reload then reads state 0.
TEST_F(FullConfigurationTest, WriteDefPrintStateNeedsAWritableMachineStore) {
  struct Owner : CConfigurationOwner {
    void UpdateCachingEnabled() override {}
    void SetDefaultPrinter(const std::string&) override {}
    void EnableAllPrinters(BOOL enable) override { calls.push_back(enable); }
    std::vector<BOOL> calls;
  } owner;
  auto config = Loaded();
  config->SetOwner(&owner);
  EXPECT_TRUE(config->WriteDefPrintState(0, TRUE));
  EXPECT_EQ(owner.calls, std::vector<BOOL>{FALSE});
  EXPECT_EQ(Loaded()->m_nDefPrintState, 0);
  config->SetOwner(nullptr);

  // No Load is needed for this check. Without a writable machine store the call fails whether the
  // store is read-only, failed or missing.
  for (Kind kind : {Kind::ReadOnly, Kind::Failed, Kind::Missing}) {
    EXPECT_FALSE(MakeConfig(kind)->WriteDefPrintState(1, FALSE));
  }
}

// UpdateClientFlags both returns the flags and stores them. 0x80 appears only with MobileOpt set
// and mode 1 or 5; mode 4, or MobileOpt off, gives 0.
TEST_F(FullConfigurationTest, ClientFlagsNeedMobileOptAndConnectionService) {
  struct Case {
    BOOL mobile;
    int mode;
    int flags;
  };
  for (const Case& c : {Case{TRUE, 1, 0x80}, Case{TRUE, 5, 0x80}, Case{TRUE, 4, 0},
                        Case{FALSE, 1, 0}}) {
    auto config = MakeConfig(Kind::Normal);
    config->m_bMobileOpt = c.mobile;
    config->m_ConnInfo.m_nConnMode = c.mode;
    EXPECT_EQ(config->UpdateClientFlags(), c.flags);
    EXPECT_EQ(config->m_nClientFlags, c.flags);
  }
}

// CopyFrom takes the port from the received configuration, but keeps the live values read from the
// machine store. These include bound IPs, request timeout, WatchPrinters, idle timeout and extract
// limit.
TEST_F(FullConfigurationTest, CopyFromKeepsTheMachineValues) {
  SetText("BoundIPs", REG_SZ, std::string("10.2.2.2") + '\0');
  SetDword("PropertyRequestTimeout", 30);
  SetDword("WatchPrinters", 0);
  // Limits that only the settings store sets; a received configuration carries their defaults.
  SetDword("ConnIdleTimeout", 5);
  SetDword("SpoolExtractLimit", 16);
  auto live = Loaded();
  ASSERT_EQ(live->m_nConnIdleTimeout, 5);
  ASSERT_EQ(live->m_nSpoolExtractLimit, 16);
  // Both stores are missing, so this configuration has no store at all.
  CFullConfiguration received(MakeStore(Kind::Missing, 1), MakeStore(Kind::Missing, 2));
  received.m_nPort = 4111;
  received.m_lstBoundIPs = {"1.1.1.1"};
  received.m_nPropertyRequestTimeout = 999;
  live->CopyFrom(received);
  EXPECT_EQ(live->m_nPort, 4111);
  EXPECT_EQ(live->m_lstBoundIPs, (Strings{"10.2.2.2", "127.0.0.1"}));
  EXPECT_EQ(live->m_nPropertyRequestTimeout, 30);
  EXPECT_EQ(live->m_bWatchPrinters, FALSE);
  EXPECT_EQ(live->m_nConnIdleTimeout, 5);
  EXPECT_EQ(live->m_nSpoolExtractLimit, 16);
  EXPECT_EQ(live->m_bNoRegistry, 1);  // taken over from a configuration without stores
}

// A 1500-character value with no NUL is cut to 1023 characters. A multi-string read as a plain
// string gives its first string. Text with no terminator is read whole.
TEST_F(FullConfigurationTest, LongAndUnterminatedStringsAreReadSafely) {
  SetText("ConnServer", REG_SZ, std::string(1500, 's'));  // longer than the buffer, no NUL
  SetText("SelectedPrinter", REG_MULTI_SZ, std::string("first\0second", 12));
  SetText("CertName", REG_SZ, "unterminated");
  auto config = Loaded();
  EXPECT_EQ(config->m_ConnInfo.m_ConnSvc.m_strConnServer, std::string(1023, 's'));
  EXPECT_EQ(config->m_strSelectedPrinter, "first");
  EXPECT_EQ(config->m_strCertName, "unterminated");
}

// MultiStringToList appends to the list it is given, so the "kept" entry survives. Reading stops
// at the first empty string. A leading NUL or empty input adds nothing, and a final terminator is
// not needed.
TEST(MultiStringToListTest, StopsAtAnEmptyStringOrTheEnd) {
  struct Case {
    std::string multi;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::string("a\0b\0\0", 5), {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {std::string("a\0\0c\0\0", 6), {"a"}},
      {std::string("\0a\0", 3), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list{"kept"};
    CFullConfiguration::MultiStringToList(c.multi, list);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list, expected);
  }
}
