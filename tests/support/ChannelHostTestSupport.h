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
#include <fstream>
#include <set>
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
    // Copied once: a host of this test that has just ended may still hold its program file for a
    // moment after its end was reported, which refuses the file to a writer ("Text file busy").
    fs::copy_file(BinDir() + "qvchannelhost", host, fs::copy_options::skip_existing);
    std::vector<std::string> args{host.string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(LibraryPath());
    return StartHostProgram(std::move(args));
  }

  // Starts a host program (`args`) that serves the test's port and waits until the client
  // answers through it; false when it does not within 10 s or the host ends.
  bool StartHostProgram(std::vector<std::string> args) { return StartProgram(std::move(args)); }

  // A job file in the test's folder that is neither PDF nor PostScript, different for each
  // `seed`; its bytes.
  std::string WriteJob(const std::string& name, std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + seed * 13) ^ (i >> 8));
    data[0] = 'Q';
    std::ofstream(dir / name, std::ios::binary) << data;
    return data;
  }

  // The server tool's `command` against the host's port (its output in QueryOutput()); its exit
  // code.
  int Send(const std::vector<std::string>& command) {
    std::vector<std::string> args{BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "20000"};
    args.insert(args.end(), command.begin(), command.end());
    return RunAndWait(args, QueryOutput());
  }

  // Sends raw jobs of commands 13 and 7 and a spool file; each must arrive byte for byte at the
  // capture printer `printer` of the scheduler whose output is `outputDir`.
  void PrintJobsAndCompare(const std::string& outputDir, const std::string& printer) {
    std::set<std::string> sent;
    sent.insert(WriteJob("raw13", 70001, 1));
    EXPECT_EQ(Send({"raw", (dir / "raw13").string(), "--command", "13", "--packet", "10000"}), 0)
        << ReadWholeFile(QueryOutput());
    sent.insert(WriteJob("raw7", 200000, 2));
    EXPECT_EQ(Send({"raw", (dir / "raw7").string(), "--command", "7", "--packet", "65536"}), 0)
        << ReadWholeFile(QueryOutput());
    sent.insert(WriteJob("spool", 30000, 3));
    EXPECT_EQ(Send({"spool", (dir / "spool").string()}), 0) << ReadWholeFile(QueryOutput());

    const std::vector<std::string> captured = Captured(outputDir, printer, sent.size());
    EXPECT_EQ(std::set<std::string>(captured.begin(), captured.end()), sent);
    EXPECT_EQ(captured.size(), sent.size());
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
