// Loads the ICA plug-in in tests as the ICA client does, from a folder of the test's own with
// fakes of the libraries it uses beside it (tests/ica_plugin/fakes), a private settings store and
// lock directory. Calls of the fake client library are recorded in CallsPath().
//
//   class MyTest : public qvtest::IcaPluginTest {};
//   TEST_F(MyTest, Foo) {
//     ASSERT_TRUE(LoadPlugin("full"));   // the fake libQVClnt.so variant beside the plug-in
//     EXPECT_EQ(host.Open(), 0);
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ica_plugin/driver/VirtualDriver.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"
#include "standins/ica/VirtualDriverHost.h"
#include "support/TempRegistryTestSupport.h"

namespace qvtest {

// The driver linked into the test program, behind the procedures a plug-in's Load hands out.
inline VdProcedureTable LinkedDriver() {
  using Quorvane::VirtualChannel::TheVirtualDriver;
  VdProcedureTable table{};
  table.procedureCount = VD_PROCEDURE_COUNT;
  table.procedures[VD_PROCEDURE_UNLOAD] = [](VdDriver*, void*, std::uint16_t*) { return TheVirtualDriver().Close(); };
  table.procedures[VD_PROCEDURE_OPEN] = [](VdDriver* d, void* r, std::uint16_t* s) {
    return TheVirtualDriver().Open(d, static_cast<VdOpen*>(r), s);
  };
  table.procedures[VD_PROCEDURE_CLOSE] = [](VdDriver*, void*, std::uint16_t*) { return TheVirtualDriver().Close(); };
  table.procedures[VD_PROCEDURE_POLL] = [](VdDriver* d, void* r, std::uint16_t* s) {
    return TheVirtualDriver().Poll(d, static_cast<VdPoll*>(r), s);
  };
  return table;
}

class IcaPluginTest : public ::testing::Test {
 protected:
  static std::string Bin() { return std::string(QV_BINARY_DIR) + "/bin/"; }

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("qvica-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "plugin");
    std::filesystem::create_directories(dir / "locks");
    setenv("QV_LOCK_DIR", (dir / "locks").c_str(), 1);
    setenv("QV_FAKE_CLIENT_LOG", CallsPath().c_str(), 1);
  }
  void TearDown() override {
    host.Unload();
    unsetenv("QV_FAKE_CLIENT_LOG");
    unsetenv("QV_LOCK_DIR");
    std::filesystem::remove_all(dir);
  }

  // Copies the plug-in (and the fake client library `variant`, none when empty) into the test's
  // folder and loads it there.
  bool LoadPlugin(const std::string& variant) {
    // New files each time: a library still mapped must not be written over.
    std::filesystem::remove(dir / "plugin" / "libQVClnICA.so");
    std::filesystem::remove(dir / "plugin" / "libQVClnt.so");
    std::filesystem::copy_file(Bin() + "libQVClnICA.so", dir / "plugin" / "libQVClnICA.so");
    if (!variant.empty())
      std::filesystem::copy_file(Bin() + "icafakes/" + variant + "/libQVClnt.so", dir / "plugin" / "libQVClnt.so");
    std::string error;
    const bool loaded = host.Load((dir / "plugin" / "libQVClnICA.so").string(), error);
    EXPECT_TRUE(loaded) << error;
    return loaded;
  }

  static void SetDword(HKEY root, const std::string& key, const std::string& name, DWORD value) {
    HKEY handle = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(root, key.c_str(), KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
    platform::RegSetValueEx(handle, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    platform::RegCloseKey(handle);
  }
  static void SetString(HKEY root, const std::string& key, const std::string& name, const std::string& value,
                        DWORD type = REG_SZ) {
    HKEY handle = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(root, key.c_str(), KEY_ALL_ACCESS, &handle), ERROR_SUCCESS);
    const std::string bytes = platform::Utf8ToUtf16LeBytes(value, true);
    platform::RegSetValueEx(handle, name.c_str(), type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    platform::RegCloseKey(handle);
  }
  // Switches the plug-in's log on at `level` into LogPath().
  void EnableLog(DWORD level) {
    SetDword(HKEY_LOCAL_MACHINE, kPluginKey, "DebugLevel", level);
    SetString(HKEY_LOCAL_MACHINE, kPluginKey, "DebugFile", LogPath().string());
  }
  std::filesystem::path LogPath() const { return dir / "plugin.log"; }
  static std::string ReadRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The plug-in's log as text (it is written in UTF-16LE after a byte-order mark).
  std::string Log() const {
    const std::string raw = ReadRaw(LogPath());
    return raw.size() < 2 ? std::string() : platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
  }
  std::filesystem::path CallsPath() const { return dir / "calls.txt"; }
  std::string Calls() const {
    std::ifstream in(CallsPath());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  static constexpr const char* kPluginKey = "Software\\Quorvane\\QVClnICA";
  TempRegistry registry;
  std::filesystem::path dir;
  icastandin::VirtualDriverHost host;
};

}  // namespace qvtest
