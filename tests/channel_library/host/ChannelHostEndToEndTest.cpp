#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"

namespace {

class ChannelHostEndToEndTest : public qvtest::ChannelHostTest {};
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

    PrintJobsAndCompare(cups->OutputDir(), printer);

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

}  // namespace
