#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The ICA host stand-in with the plug-in and the real client library beside it, in the test's own
// folder, against the private print system.
class IcaHostEndToEndTest : public qvtest::ChannelHostTest {
 protected:
  // Starts qvicahost with the plug-in (and, with `inProcess`, the client library) beside it.
  bool StartIcaHost(const std::vector<std::string>& options = {}, bool inProcess = true) {
    const fs::path folder = dir / "ica";
    fs::create_directories(folder);
    std::vector<std::string> files{"qvicahost", "libQVClnICA.so"};
    if (inProcess) files.insert(files.end(), {"libQVClnt.so", "libQVView.so"});
    for (const std::string& file : files)
      fs::copy_file(qvtest::BinDir() + file, folder / file, fs::copy_options::overwrite_existing);
    std::vector<std::string> args{(folder / "qvicahost").string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((folder / "libQVClnICA.so").string());
    return StartHostProgram(std::move(args));
  }
  void TearDown() override {
    if (desktop > 0) {
      kill(desktop, SIGKILL);
      waitpid(desktop, nullptr, 0);
    }
    ChannelHostTest::TearDown();
  }
  pid_t desktop = -1;
};

// The print server drives the plug-in through the ICA host as it drives the service program:
// raw jobs of commands 13 and 7 and a spool file arrive byte for byte at the capture printer, and
// the printer list comes back; also with writes of 64 bytes, so every reply takes many frames.
TEST_F(IcaHostEndToEndTest, ServerPrintsThroughThePluginAndTheInProcessLibrary) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* maxWrite : {"2048", "69"}) {
    SCOPED_TRACE(maxWrite);
    const std::string printer = std::string("ICA_Capture_") + maxWrite;
    ASSERT_TRUE(cups->AddPrinter(printer));
    ASSERT_TRUE(cups->SetDefault(printer));
    ASSERT_TRUE(StartIcaHost({"--max-write", maxWrite})) << qvtest::ReadWholeFile(log);

    PrintJobsAndCompare(cups->OutputDir(), printer);

    ASSERT_EQ(Send({"list", "--wide"}), 0) << qvtest::ReadWholeFile(QueryOutput());
    EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos)
        << qvtest::ReadWholeFile(QueryOutput());

    const int status = StopService();
    ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
  }
}

}  // namespace

// Without the client library the plug-in talks to the client listening on localhost (here the
// service program, a system account's listener in an installation, the same user's here): the
// same jobs arrive byte for byte, one TCP connection each.
TEST_F(IcaHostEndToEndTest, ServerPrintsThroughThePluginAndTheListeningClient) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "ICA_Tcp_Capture";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  const unsigned clientPort = looptest::FreeLoopbackPort();
  SetValue("Port", "REG_DWORD", std::to_string(clientPort));
  desktop = Spawn({qvtest::BinDir() + "qvn32svc"}, dir / "client.txt");
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    const int fd = qvtest::ConnectLoopback(clientPort, 1);
    listening = fd >= 0;
    if (fd >= 0) close(fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << qvtest::ReadWholeFile(dir / "client.txt");
  ASSERT_TRUE(StartIcaHost({}, false)) << qvtest::ReadWholeFile(log);
  PrintJobsAndCompare(cups->OutputDir(), printer);
  ASSERT_EQ(Send({"list", "--wide"}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos);
}
