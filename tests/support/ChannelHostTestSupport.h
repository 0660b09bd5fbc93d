// Runs the channel host qvchannelhost with libQVClnt.so in tests: a private settings store (from
// ServiceTest), a copy of the host in the test's own directory, so that the library finds its
// companions beside itself and not beside the program that loaded it, and the server tool against
// the host's port.
//
//   class MyTest : public qvtest::ChannelHostTest {};
//   TEST_F(MyTest, Foo) {
//     ASSERT_TRUE(StartHost());
//     EXPECT_EQ(Query("list"), 0);
//   }
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ServiceTestSupport.h"

namespace qvtest {

class ChannelHostTest : public ServiceTest {
 protected:
  static std::string LibraryPath() { return BinDir() + "libQVClnt.so"; }

  // Starts the host (with `options` before the library's path) and waits until the library
  // answers through it; false when it does not within 10 s.
  bool StartHost(const std::vector<std::string>& options = {}) {
    const fs::path host = dir / "host" / "qvchannelhost";
    fs::create_directories(host.parent_path());
    fs::copy_file(BinDir() + "qvchannelhost", host, fs::copy_options::overwrite_existing);
    std::vector<std::string> args{host.string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(LibraryPath());
    service = Spawn(std::move(args), log);
    if (service <= 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (Query("packetsize") == 0) return true;
      if (WaitForExit(service, 0) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Files of the capture printer `printer` in the private scheduler, waiting up to 30 s until
  // there are `count`.
  static std::vector<std::string> Captured(const std::string& outputDir, const std::string& printer,
                                           std::size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 600; ++i) {
      found.clear();
      for (const auto& entry : fs::directory_iterator(outputDir))
        if (entry.path().filename().string().rfind(printer + "-", 0) == 0) found.push_back(ReadWholeFile(entry.path()));
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
};

}  // namespace qvtest
