#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/IcaPluginTestSupport.h"
#include "support/LoopTestSupport.h"

namespace {

class StreamChoiceTest : public qvtest::IcaPluginTest {};

// Which streams the plug-in takes: "SISActive" under HKCU, else HKLM, else off; session in
// session only inside a remote session (the ICA session library beside the plug-in says so); else
// the client library beside the plug-in, else the desktop program's listener, else no open.
TEST_F(StreamChoiceTest, Table) {
  constexpr long kAbsent = -1;
  enum Taken { kNone, kLibrary, kProgram, kSessionInSession };
  struct Case {
    long userSis;
    long machineSis;
    bool remote;
    bool library;    // the client library beside the plug-in
    bool listening;  // the desktop program's listener
    int result;
    Taken taken;
  };
  const Case cases[] = {
      {kAbsent, kAbsent, false, true, true, VD_STATUS_SUCCESS, kLibrary},
      {kAbsent, kAbsent, true, true, false, VD_STATUS_SUCCESS, kLibrary},
      {kAbsent, kAbsent, false, false, true, VD_STATUS_SUCCESS, kProgram},
      {kAbsent, kAbsent, false, false, false, VD_STATUS_BAD_ARGUMENT, kNone},
      {1, kAbsent, false, true, true, VD_STATUS_BAD_ARGUMENT, kNone},
      {1, kAbsent, true, true, true, VD_STATUS_SUCCESS, kSessionInSession},
      {kAbsent, 1, true, true, true, VD_STATUS_SUCCESS, kSessionInSession},
      {0, 1, true, true, true, VD_STATUS_SUCCESS, kLibrary},
      {kAbsent, 0, true, true, true, VD_STATUS_SUCCESS, kLibrary},
  };
  const char* const initialised[] = {"Default Quorvane Client stream initialized",
                                     "Quorvane TCP Client stream initialized",
                                     "Session-In-Session stream initialized"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    host.Unload();
    std::filesystem::remove_all(dir / "plugin");
    std::filesystem::create_directories(dir / "plugin");
    std::filesystem::remove(CallsPath());
    std::filesystem::remove(LogPath());
    if (c.remote) std::filesystem::copy_file(Bin() + "icafakes/session-ica/libWFAPI.so", dir / "plugin" / "libWFAPI.so");
    std::filesystem::copy_file(Bin() + "icafakes/channel/libFakeChannel.so", dir / "plugin" / "libQVICAW32.so");
    for (const auto& [root, value] : {std::pair{HKEY_CURRENT_USER, c.userSis}, std::pair{HKEY_LOCAL_MACHINE, c.machineSis}}) {
      HKEY key = nullptr;
      platform::RegCreateKeyEx(root, kPluginKey, KEY_ALL_ACCESS, &key);
      platform::RegDeleteValue(key, "SISActive");
      platform::RegCloseKey(key);
      if (value != kAbsent) SetDword(root, kPluginKey, "SISActive", static_cast<DWORD>(value));
    }
    // The desktop program's port: a listener there, or a port nobody holds.
    const unsigned port = looptest::FreeLoopbackPort();
    SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client", "Port", port);
    std::unique_ptr<looptest::PortHolder> listener;
    if (c.listening) listener = std::make_unique<looptest::PortHolder>(port);
    EnableLog(7);
    ASSERT_TRUE(LoadPlugin(c.library ? "full" : ""));

    EXPECT_EQ(host.Open(), c.result);
    const std::string log = Log();
    for (int taken = kLibrary; taken <= kSessionInSession; ++taken)
      EXPECT_EQ(log.find(initialised[taken - 1]) != std::string::npos, c.taken == taken) << initialised[taken - 1];
    // The client library is tried unless session in session was asked for.
    const bool sisAsked = c.userSis == 1 || (c.userSis == kAbsent && c.machineSis == 1);
    EXPECT_EQ(Calls().find("InitializeDLL") != std::string::npos, c.library && !sisAsked) << Calls();
    if (c.result == VD_STATUS_SUCCESS) {
      const std::vector<std::string> expected = c.taken == kSessionInSession
                                                    ? std::vector<std::string>{"REROZAR", "DURODOZ"}
                                                    : std::vector<std::string>{"REROZAR"};
      EXPECT_EQ(host.OpenedChannels(), expected);
    }
    host.Close();
  }
}

}  // namespace
