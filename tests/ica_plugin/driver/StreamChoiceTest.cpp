#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ica_plugin/driver/VirtualDriver.h"
#include "support/IcaPluginTestSupport.h"

namespace {

using namespace Quorvane::VirtualChannel;

// A stream whose Init answers as told; it records the kinds that were made and initialised.
std::string g_made;
DWORD g_initResult[4] = {0, 0, 0, 0};

class ChoiceStream : public CClientStream {
 public:
  explicit ChoiceStream(int kind) : m_kind(kind) { g_made += static_cast<char>('0' + kind); }
  DWORD Init(const std::string&) override {
    g_made += 'i';
    return g_initResult[m_kind];
  }
  DWORD Open(ConnectionHandle* handle) override {
    *handle = 1;
    return 0;
  }
  DWORD Read(ConnectionHandle, std::uint8_t*, DWORD, DWORD* read, DWORD) override {
    *read = 0;
    return kErrorNoData;
  }
  DWORD Write(ConnectionHandle, const std::uint8_t*, DWORD, DWORD) override { return 0; }
  DWORD Close(ConnectionHandle) override { return 0; }
  DWORD Finalize() override { return 0; }

 private:
  int m_kind;
};

class StreamChoiceTest : public qvtest::IcaPluginTest {
 protected:
  void SetUp() override {
    IcaPluginTest::SetUp();
    m_savedDirectory = TheVirtualDriver().PluginDirectory();
    TheVirtualDriver().SetStreamFactory([](int kind) { return std::make_unique<ChoiceStream>(kind); });
    host.Attach(qvtest::LinkedDriver());
  }
  void TearDown() override {
    host.Unload();
    TheVirtualDriver().SetStreamFactory(nullptr);
    TheVirtualDriver().SetPluginDirectory(m_savedDirectory);
    IcaPluginTest::TearDown();
  }

 private:
  std::string m_savedDirectory;
};

// Which streams the driver takes: "SISActive" under HKCU, else HKLM, else off; session in
// session only inside a remote session (the ICA session library beside the plug-in says so); else
// the in-process library, else the desktop program, else no open.
TEST_F(StreamChoiceTest, Table) {
  constexpr long kAbsent = -1;
  struct Case {
    long userSis;
    long machineSis;
    bool remote;
    DWORD dllInit;
    DWORD exeInit;
    int result;
    const char* made;  // kinds made ('0' dll, '1' exe, '2' vc, '3' vd) and 'i' for each Init
    bool sessionChannel;
  };
  const Case cases[] = {
      {kAbsent, kAbsent, false, 0, 0, VD_STATUS_SUCCESS, "0i", false},
      {kAbsent, kAbsent, true, 0, 0, VD_STATUS_SUCCESS, "0i", false},
      {kAbsent, kAbsent, false, 126, 0, VD_STATUS_SUCCESS, "0i1i", false},
      {kAbsent, kAbsent, false, 126, 1460, VD_STATUS_BAD_ARGUMENT, "0i1i", false},
      {1, kAbsent, false, 0, 0, VD_STATUS_BAD_ARGUMENT, "", false},
      {1, kAbsent, true, 0, 0, VD_STATUS_SUCCESS, "23", true},
      {kAbsent, 1, true, 0, 0, VD_STATUS_SUCCESS, "23", true},
      {0, 1, true, 0, 0, VD_STATUS_SUCCESS, "0i", false},
      {kAbsent, 0, true, 0, 0, VD_STATUS_SUCCESS, "0i", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    const auto folder = dir / ("plugin-" + std::to_string(n));
    std::filesystem::create_directories(folder);
    if (c.remote) std::filesystem::copy_file(Bin() + "icafakes/session-ica/libWFAPI.so", folder / "libWFAPI.so");
    TheVirtualDriver().SetPluginDirectory(folder.string());
    for (const auto& [root, value] : {std::pair{HKEY_CURRENT_USER, c.userSis}, std::pair{HKEY_LOCAL_MACHINE, c.machineSis}}) {
      HKEY key = nullptr;
      platform::RegCreateKeyEx(root, kPluginKey, KEY_ALL_ACCESS, &key);
      platform::RegDeleteValue(key, "SISActive");
      platform::RegCloseKey(key);
      if (value != kAbsent) SetDword(root, kPluginKey, "SISActive", static_cast<DWORD>(value));
    }
    g_initResult[CVirtualDriver::kStreamDll] = c.dllInit;
    g_initResult[CVirtualDriver::kStreamExe] = c.exeInit;
    g_made.clear();
    EXPECT_EQ(host.Open(), c.result);
    EXPECT_EQ(g_made, c.made);
    if (c.result == VD_STATUS_SUCCESS) {
      const std::vector<std::string> expected =
          c.sessionChannel ? std::vector<std::string>{"REROZAR", "DURODOZ"} : std::vector<std::string>{"REROZAR"};
      EXPECT_EQ(host.OpenedChannels(), expected);
      if (c.sessionChannel) {
        // The session channel is opened by the first poll and stays open.
        EXPECT_EQ(host.Poll(), VD_STATUS_NO_DATA);
      }
    }
    host.Close();
  }
}

}  // namespace
