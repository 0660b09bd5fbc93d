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
  bool StartIcaHost(const std::vector<std::string>& options = {}) {
    const fs::path folder = dir / "ica";
    fs::create_directories(folder);
    for (const char* file : {"qvicahost", "libQVClnICA.so", "libQVClnt.so", "libQVView.so"})
      fs::copy_file(qvtest::BinDir() + file, folder / file, fs::copy_options::overwrite_existing);
    std::vector<std::string> args{(folder / "qvicahost").string(), "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((folder / "libQVClnICA.so").string());
    return StartHostProgram(std::move(args));
  }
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
