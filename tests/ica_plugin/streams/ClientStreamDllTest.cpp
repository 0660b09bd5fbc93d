#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ica_plugin/streams/ClientStreamDll.h"
#include "platform/system/Library.h"
#include "support/IcaPluginTestSupport.h"

namespace {

using Quorvane::VirtualChannel::CClientStreamDll;
using Quorvane::VirtualChannel::ConnectionHandle;

class ClientStreamDllTest : public qvtest::IcaPluginTest {
 protected:
  // A folder holding the fake client library `variant` (none when empty), as the plug-in's own.
  std::string FolderWith(const std::string& variant) {
    const std::filesystem::path folder = dir / ("lib-" + (variant.empty() ? std::string("none") : variant));
    std::filesystem::create_directories(folder);
    if (!variant.empty())
      std::filesystem::copy_file(Bin() + "icafakes/" + variant + "/libQVClnt.so", folder / "libQVClnt.so",
                                 std::filesystem::copy_options::overwrite_existing);
    return folder.string();
  }
};

// How the library is bound: all four connection calls give the multi-session mode, one missing
// the one-connection calls; no FinalizeDLL or no library is a failed Init; a failed start keeps
// the library's code (1114 when it gave none) and still stops the library once.
TEST_F(ClientStreamDllTest, BindingTable) {
  struct Case {
    const char* variant;
    DWORD init;
    bool multi;
    const char* calls;
  };
  const Case cases[] = {
      {"full", 0, true, "InitializeDLL 1\nOpenDLLEx 100\nSendDLLEx 100 3\nCloseDLLEx 100\nFinalizeDLL\n"},
      {"no-openex", 0, false, "InitializeDLL 1\nOpenDLL\nSendDLL 3\nCloseDLL\nFinalizeDLL\n"},
      {"no-ex", 0, false, "InitializeDLL 1\nOpenDLL\nSendDLL 3\nCloseDLL\nFinalizeDLL\n"},
      {"no-finalize", 127, false, ""},
      {"init-fails-code", 1450, false, "InitializeDLL 1\nFinalizeDLL\n"},
      {"init-fails-zero", 1114, false, "InitializeDLL 1\nFinalizeDLL\n"},
      {"", 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::filesystem::remove(CallsPath());
    {
      CClientStreamDll stream;
      ASSERT_EQ(stream.Init(FolderWith(c.variant)), c.init);
      if (c.init == 0) {
        ConnectionHandle handle = 0;
        ASSERT_EQ(stream.Open(&handle), 0u);
        const std::uint8_t data[] = {'a', 'b', 'c'};
        EXPECT_EQ(stream.Write(handle, data, 0, 0), 87u) << "an empty payload is refused";
        EXPECT_EQ(stream.Write(handle, data, 3, 0), 0u);
        std::uint8_t buffer[64];
        DWORD read = 0;
        EXPECT_EQ(stream.Read(handle, buffer, sizeof buffer, &read, 100), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "echo:abc");
        if (!c.multi) {
          EXPECT_EQ(stream.Write(handle + 1, data, 3, 0), 87u) << "a foreign handle never reaches the library";
          EXPECT_EQ(stream.Read(handle + 1, buffer, sizeof buffer, &read, 0), 87u);
          EXPECT_EQ(stream.Close(handle + 1), 87u);
        }
        EXPECT_EQ(stream.Close(handle), 0u);
      } else {
        ConnectionHandle handle = 0;
        EXPECT_EQ(stream.Open(&handle), 8u) << "no library";
      }
    }
    EXPECT_EQ(Calls(), c.calls);
  }
}

// A library the process had loaded already is taken as it is: Finalize stops it once, answers 0
// and leaves it loaded. A second Init stops the first library before it starts again.
TEST_F(ClientStreamDllTest, AlreadyLoadedLibraryIsReleasedNotUnloaded) {
  const std::string folder = FolderWith("full");
  platform::Library preloaded;
  ASSERT_TRUE(preloaded.Open(folder + "/libQVClnt.so"));
  {
    CClientStreamDll stream;
    ASSERT_EQ(stream.Init(folder), 0u);
    ASSERT_EQ(stream.Init(folder), 0u);
    EXPECT_EQ(stream.Finalize(), 0u);
    EXPECT_EQ(stream.Finalize(), 8u) << "nothing left to stop";
  }
  EXPECT_EQ(Calls(), "InitializeDLL 1\nFinalizeDLL\nInitializeDLL 1\nFinalizeDLL\n");
  platform::Library probe;
  EXPECT_TRUE(probe.OpenIfLoaded(folder + "/libQVClnt.so"));
}

}  // namespace
