#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"

namespace {

class ChannelHostEndToEndTest : public qvtest::ChannelHostTest {
 protected:
  // A job file that is neither PDF nor PostScript, different for each `seed`.
  std::string WriteJob(const std::string& name, std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + seed * 13) ^ (i >> 8));
    data[0] = 'Q';
    std::ofstream(dir / name, std::ios::binary) << data;
    return data;
  }
  int Send(const std::vector<std::string>& command) {
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "20000"};
    args.insert(args.end(), command.begin(), command.end());
    return RunAndWait(args, QueryOutput());
  }
};

// The print server talks to the library through the host as to the service program: raw jobs of
// commands 13 and 7, a spool file printed once the server closes, the printer list and the
// status, with the connection calls (the host runs outside the build's program directory) and
// with the legacy calls.
TEST_F(ChannelHostEndToEndTest, ServerDrivesJobsAndQueriesThroughTheLibrary) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy calls" : "connection calls");
    const std::string printer = legacy ? "VC_Legacy" : "VC_Capture";
    ASSERT_TRUE(cups->AddPrinter(printer));
    ASSERT_TRUE(cups->SetDefault(printer));
    ASSERT_TRUE(StartHost(legacy ? std::vector<std::string>{"--legacy"} : std::vector<std::string>{}))
        << qvtest::ReadWholeFile(log);

    std::set<std::string> sent;
    sent.insert(WriteJob("raw13", 70001, 1));
    EXPECT_EQ(Send({"raw", (dir / "raw13").string(), "--command", "13", "--packet", "10000"}), 0)
        << qvtest::ReadWholeFile(QueryOutput());
    sent.insert(WriteJob("raw7", 200000, 2));
    EXPECT_EQ(Send({"raw", (dir / "raw7").string(), "--command", "7", "--packet", "65536"}), 0)
        << qvtest::ReadWholeFile(QueryOutput());
    sent.insert(WriteJob("spool", 30000, 3));
    EXPECT_EQ(Send({"spool", (dir / "spool").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());

    const std::vector<std::string> captured = Captured(cups->OutputDir(), printer, sent.size());
    EXPECT_EQ(std::set<std::string>(captured.begin(), captured.end()), sent);
    EXPECT_EQ(captured.size(), sent.size());

    for (const std::vector<std::string>& query : {std::vector<std::string>{"list"}, {"list", "--wide"}}) {
      ASSERT_EQ(Send(query), 0) << qvtest::ReadWholeFile(QueryOutput());
      EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos)
          << qvtest::ReadWholeFile(QueryOutput());
    }
    EXPECT_EQ(Send({"--printer", "-1", "status"}), 0) << qvtest::ReadWholeFile(QueryOutput());

    const int status = StopService();
    ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
  }
}

// A host that ends without FinalizeDLL: the library stops its thread as the host ends, after the
// job it took was printed, and the host exits normally.
TEST_F(ChannelHostEndToEndTest, HostEndingWithoutFinalizeExitsCleanly) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_NoFinalize"));
  ASSERT_TRUE(cups->SetDefault("VC_NoFinalize"));
  ASSERT_TRUE(StartHost({"--no-finalize"})) << qvtest::ReadWholeFile(log);
  const std::string job = WriteJob("raw", 5000, 4);
  EXPECT_EQ(Send({"raw", (dir / "raw").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_EQ(Captured(cups->OutputDir(), "VC_NoFinalize", 1), std::vector<std::string>{job});
  const int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
}

}  // namespace
