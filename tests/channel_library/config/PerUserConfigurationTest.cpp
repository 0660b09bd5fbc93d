#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/modules/ClientBuild.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/ModuleVersion.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterSettingIter.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

// A machine store this process may read but not write (a standard user's view).
class ReadOnlyStore : public CMyRegistry {
 public:
  LONG Open(int root) override {
    const LONG result = CMyRegistry::Open(root);
    m_writable = FALSE;
    return result;
  }
};

const char* const kMachineOnly[] = {
    "RmtConf",    "HKCU",          "SetIDList",     "AdminOnly",     "StartDelay",           "BoundIPs",
    "TrashInterval", "ConnKeepAlive", "PacketSize",  "DefPrintState", "MobileOpt",            "WatchPrinters",
    "CachePrinterProperties", "MaxCacheWorkerThreads", "PropertyRequestTimeout", "TryImpersonification",
    "RestrictGUI", "BlockProperties", "DebugLevel",  "DebugFile",     "CachePrinterIDs"};

// The settings as the in-process library reads them, in a private store.
class PerUserConfigurationTest : public testing::Test {
 protected:
  void SetUp() override { SetClientBuild(ClientBuild::InProcess); }
  void TearDown() override { SetClientBuild(ClientBuild::Service); }

  // Values of the machine store (STORE_MACHINE) or the user store (STORE_USER) as the client opens them.
  static void SetDword(int root, const std::string& name, DWORD value) {
    CMyRegistry store;
    ASSERT_EQ(store.Open(root), ERROR_SUCCESS);
    ASSERT_TRUE(store.WriteProfileInt(name.c_str(), value));
  }
  // The value, or -1 when it is absent.
  static long long GetDword(int root, const std::string& name) {
    CMyRegistry store;
    if (store.Open(root) != ERROR_SUCCESS || !store.ValueExists(name.c_str())) return -1;
    return store.GetProfileInt(name.c_str(), 0);
  }
  static std::unique_ptr<CFullConfiguration> Make(bool machineWritable = true) {
    std::unique_ptr<CMyRegistry> machine =
        machineWritable ? std::make_unique<CMyRegistry>() : std::make_unique<ReadOnlyStore>();
    machine->Open(STORE_MACHINE);
    auto user = std::make_unique<CMyRegistry>();
    user->Open(STORE_USER);
    return std::make_unique<CFullConfiguration>(std::move(machine), std::move(user));
  }
};

// Without "HKCU" the per-user builds read and write the user store; "HKCU" 0 makes the machine
// store primary again, as in the service.
TEST_F(PerUserConfigurationTest, HkcuSelectsThePrimaryStore) {
  const struct {
    long long hkcu;  // -1: absent
    int port;
  } cases[] = {{-1, 4020}, {0, 4010}, {1, 4020}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hkcu);
    qvtest::TempRegistry registry;
    if (c.hkcu >= 0) SetDword(STORE_MACHINE, "HKCU", static_cast<DWORD>(c.hkcu));
    SetDword(STORE_MACHINE, "Port", 4010);
    SetDword(STORE_USER, "Port", 4020);
    auto config = Make();
    ASSERT_TRUE(config->Load());
    EXPECT_EQ(config->m_nPort, c.port);
  }
}

// "PreviewPrinter" is read (and logged); "MobileOpt" is not; "ConnMode" stays as written.
TEST_F(PerUserConfigurationTest, PerUserValues) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(4));
  SetDword(STORE_USER, "PreviewPrinter", 5);
  SetDword(STORE_USER, "ConnMode", 3);
  SetDword(STORE_MACHINE, "MobileOpt", 1);
  auto config = Make();
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(config->m_nPreviewPrinter, 5);
  EXPECT_EQ(config->m_ConnInfo.m_nConnMode, 3);
  EXPECT_EQ(config->m_bMobileOpt, FALSE);
  EXPECT_EQ(config->UpdateClientFlags(), 0);
  const std::vector<std::string> texts = log.Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("preview set") != std::string::npos; }),
            1);
}

// The printer list's entries: under the user key in the per-user builds unless the machine's
// "HKCU" is 0 (explicitly), under the machine key in the service unless "HKCU" is 1.
TEST_F(PerUserConfigurationTest, PrinterEntriesFollowHkcu) {
  qvtest::TempRegistry registry;
  const auto putEntry = [](HKEY root, const char* path, const std::string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const std::string bytes = platform::Utf8ToUtf16LeBytes(text, true);
    ASSERT_EQ(platform::RegSetValueEx(key, "PName_1", REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    platform::RegCloseKey(key);
  };
  putEntry(HKEY_LOCAL_MACHINE, CPrinterSettingIter::kMachineKey, "MachineEntry,1");
  putEntry(HKEY_CURRENT_USER, CPrinterSettingIter::kUserKey, "UserEntry,1");
  const struct {
    long long hkcu;  // -1: absent; the cases run in this order
    ClientBuild build;
    const char* found;
  } cases[] = {
      {-1, ClientBuild::InProcess, "UserEntry"}, {-1, ClientBuild::Desktop, "UserEntry"},
      {-1, ClientBuild::Service, "MachineEntry"}, {0, ClientBuild::InProcess, "MachineEntry"},
      {0, ClientBuild::Service, "MachineEntry"},  {1, ClientBuild::InProcess, "UserEntry"},
      {1, ClientBuild::Service, "UserEntry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hkcu) + " " + std::to_string(static_cast<int>(c.build)));
    if (c.hkcu >= 0) SetDword(STORE_MACHINE, "HKCU", static_cast<DWORD>(c.hkcu));
    SetClientBuild(c.build);
    CPrinterSettingIter store;
    ASSERT_TRUE(store.Init());
    CPrinterInfo entry;
    ASSERT_TRUE(store.First(&entry));
    EXPECT_EQ(entry.m_strName, c.found);
  }
}

// The upgrade copies the machine values once, for a user whose marker is older than 9.4 and who
// may write the machine store; afterwards the machine-only values are gone from the user store
// and the marker holds the module's version. The marker is written after the copy: a copy cut
// short leaves the old marker, so the next start copies again.
TEST_F(PerUserConfigurationTest, UpgradeTable) {
  const DWORD current = CFullConfiguration::PackModuleVersion(GetModuleVersionString(GetProgramModule(), nullptr));
  ASSERT_EQ(current >> 16, 0x0904u);
  const struct {
    const char* what;
    long long marker;  // -1: absent
    bool machineWritable;
    long long machineHkcu;
    bool copies;
    bool cleans;
    long long markerAfter;
  } cases[] = {
      {"first start, administrator", -1, true, -1, true, true, current},
      {"marker of 9.3", 0x0903FFFF, true, -1, true, true, current},
      {"first start, standard user", -1, false, -1, false, true, current},
      {"machine store primary", -1, true, 0, true, true, current},
      {"machine HKCU 1", -1, true, 1, false, true, current},
      {"same version", current, true, -1, false, false, current},
      {"newer marker", 0x0A000000, true, -1, false, false, 0x0A000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempRegistry registry;
    if (c.marker >= 0) SetDword(STORE_USER, "ClientVersion", static_cast<DWORD>(c.marker));
    if (c.machineHkcu >= 0) SetDword(STORE_MACHINE, "HKCU", static_cast<DWORD>(c.machineHkcu));
    SetDword(STORE_MACHINE, "Bandwidth", 77);
    for (const char* name : kMachineOnly) SetDword(STORE_USER, name, 1);
    int deletions = 0;
    long long markerAtCopy = -2;
    auto config = Make(c.machineWritable);
    config->UpgradeRegistry([&] {
      ++deletions;
      markerAtCopy = GetDword(STORE_USER, "ClientVersion");
    });
    if (c.copies) {
      EXPECT_EQ(markerAtCopy, c.marker);
    }
    EXPECT_EQ(GetDword(STORE_USER, "Bandwidth"), c.copies ? 77 : -1);
    EXPECT_EQ(deletions, c.copies ? 1 : 0);
    for (const char* name : kMachineOnly) {
      // A copied "HKCU" from the machine is removed as well.
      EXPECT_EQ(GetDword(STORE_USER, name), c.cleans ? -1 : 1) << name;
    }
    EXPECT_EQ(GetDword(STORE_USER, "ClientVersion"), c.markerAfter);
  }
}

// Values keep their type and bytes; a name of 0x4000 characters or more is left out.
TEST_F(PerUserConfigurationTest, CopyKeepsValuesAndSkipsHugeNames) {
  qvtest::TempRegistry registry;
  HKEY machine = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_ALL_ACCESS, &machine), ERROR_SUCCESS);
  const std::string big(5000, 'x');
  const std::string longName(2000, 'n');
  const std::string hugeName(0x4000, 'h');
  ASSERT_EQ(platform::RegSetValueEx(machine, "Big", REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                                    static_cast<DWORD>(big.size())),
            ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(platform::RegSetValueEx(machine, longName.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetValueEx(machine, hugeName.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  platform::RegCloseKey(machine);

  CMyRegistry source, target;
  source.Open(STORE_MACHINE);
  target.Open(STORE_USER);
  CFullConfiguration::CopyHKLMRegistryToHKCU(&source, &target);
  std::string copy(6000, '\0');
  DWORD type = 0, size = static_cast<DWORD>(copy.size());
  HKEY user = nullptr;
  const std::string userKey = std::string("Software\\AppDataLow\\") + CLIENT_KEY_PATH;  // the user store
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_CURRENT_USER, userKey.c_str(), KEY_READ, &user), ERROR_SUCCESS);
  ASSERT_EQ(platform::RegQueryValueEx(user, "Big", &type, reinterpret_cast<BYTE*>(copy.data()), &size),
            ERROR_SUCCESS);
  platform::RegCloseKey(user);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(copy.substr(0, size), big);
  EXPECT_EQ(GetDword(STORE_USER, longName), 1);
  EXPECT_EQ(GetDword(STORE_USER, hugeName), -1);
  // Either store missing: nothing happens.
  CFullConfiguration::CopyHKLMRegistryToHKCU(nullptr, &target);
}

}  // namespace
