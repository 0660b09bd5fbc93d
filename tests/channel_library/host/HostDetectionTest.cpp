#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/modules/ClientBuild.h"
#include "foundation/modules/QVModVer.h"
#include "jobs/tls/OSInfo.h"
#include "platform/system/Library.h"
#include "support/ServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;

class HostDetectionTest : public testing::Test {
 protected:
  void SetUp() override { SetClientBuild(ClientBuild::InProcess); }
  void TearDown() override { SetClientBuild(ClientBuild::Service); }
};

// The library reports 4, with a bit for each channel plug-in its host has loaded.
TEST_F(HostDetectionTest, SpecifierFromTheHostsModules) {
  const struct {
    std::vector<std::string> modules;
    int specifier;
  } cases[] = {
      {{}, 4},
      {{"/usr/lib/libc.so.6"}, 4},
      {{"/opt/ica/libQVClnICA.so"}, 12},
      {{"/opt/ica/LIBQVCLNICA.SO"}, 12},
      {{"/opt/rdp/libQVClnRDP.so"}, 0x14},
      {{"/a/libQVClnRDP.so", "/b/libqvclnvm.so", "/c/libc.so.6"}, 0x34},
      {{"/opt/ica/libQVClnICA.so.1", "/opt/ica/xlibQVClnICA.so"}, 4},
  };
  for (const auto& c : cases) {
    CQVModVer record;
    record.m_nClientSpecifier = 4;
    record.DetectHostModules(c.modules);
    EXPECT_EQ(record.m_nClientSpecifier, c.specifier) << (c.modules.empty() ? "" : c.modules.front());
  }
}

// A plug-in module that this process has really loaded is found by the scan.
TEST_F(HostDetectionTest, ScanFindsALoadedPlugin) {
  const fs::path dir = fs::temp_directory_path() / ("qvhost-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path plugin = dir / "libQVClnVM.so";
  fs::copy_file(qvtest::BinDir() + "libQVView.so", plugin, fs::copy_options::overwrite_existing);
  platform::Library library;
  ASSERT_TRUE(library.Open(plugin.string())) << library.ErrorText();
  // Every configuration load refreshes the record, with the library's form of the specifier.
  CQVModVer record;
  record.Refresh();
  EXPECT_EQ(record.m_nClientSpecifier, 4 | 0x20);
  // The programs report their own specifier and scan nothing.
  SetClientBuild(ClientBuild::Service);
  record.Refresh();
  EXPECT_EQ(record.m_nClientSpecifier, 3);
  SetClientBuild(ClientBuild::Desktop);
  record.Refresh();
  EXPECT_EQ(record.m_nClientSpecifier, 1);
  library.Close();
  fs::remove_all(dir);
}

// Inside "mstsc.exe" on XP, Server 2003, Vista or Server 2008 TLS is refused; on Windows 7, in
// another host or on an unknown system it is not; a host path that cannot be read refuses.
TEST_F(HostDetectionTest, TlsRefusedOnlyInOldRemoteDesktopHosts) {
  const struct {
    unsigned major, minor;
    bool workstation, x64;
    int type;
  } systems[] = {{5, 0, true, false, 0}, {5, 1, true, false, 1}, {5, 2, true, true, 1}, {5, 2, false, true, 2},
                 {6, 0, true, false, 3}, {6, 0, false, false, 4}, {6, 1, true, false, 5}, {6, 1, false, false, 6},
                 {6, 3, true, true, 6},  {10, 0, true, true, 7},  {0, 0, false, false, 7}};
  for (const auto& s : systems) {
    SCOPED_TRACE(std::to_string(s.major) + "." + std::to_string(s.minor));
    COSInfo os;
    os.major = s.major;
    os.minor = s.minor;
    os.workstation = s.workstation;
    os.x64 = s.x64;
    os.Classify();
    EXPECT_EQ(os.type, s.type);
    const bool refused = s.type >= 1 && s.type <= 4;
    EXPECT_EQ(RejectsTlsInHost("/usr/lib/rdp/MSTSC.EXE", os), refused);
    EXPECT_EQ(RejectsTlsInHost("mstsc.exe", os), refused);
    EXPECT_FALSE(RejectsTlsInHost("/usr/bin/qvchannelhost", os));
  }
  EXPECT_TRUE(RejectsTlsInHost("", COSInfo{}));
  EXPECT_FALSE(RejectsTlsInHost("/usr/bin/mstsc.exe", COSInfo::FromSystem()));
}

}  // namespace
