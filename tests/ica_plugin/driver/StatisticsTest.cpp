#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/IcaPluginTestSupport.h"

namespace {

class StatisticsTest : public qvtest::IcaPluginTest {
 protected:
  void TearDown() override {
    unsetenv("QV_FAKE_CLIENT_DELAY_MS");
    IcaPluginTest::TearDown();
  }
  // The number the report line starting with `label` gives; -1 when there is none.
  static double Reported(const std::string& log, const std::string& label) {
    const std::size_t at = log.find(label);
    return at == std::string::npos ? -1.0 : std::strtod(log.c_str() + at + label.size(), nullptr);
  }
};

// With bit 8 of the level, a job's report gives the time spent in the client library's open,
// send, reads that returned data and close (each takes 20 ms here), the job's duration from open
// to close, and the rest as the wait; level 8 alone writes no traces.
TEST_F(StatisticsTest, JobReportTimesTheClientLibrary) {
  setenv("QV_FAKE_CLIENT_DELAY_MS", "20", 1);
  EnableLog(8);
  ASSERT_TRUE(LoadPlugin("full"));
  ASSERT_EQ(host.Open(), VD_STATUS_SUCCESS);
  host.Arrive("REROZAR", std::string("\x01", 1));
  host.Arrive("REROZAR", std::string("\x03" "data", 5));
  EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
  EXPECT_EQ(host.TakeOutput("REROZAR"), "echo:data");
  host.Arrive("REROZAR", std::string("\x02", 1));
  host.Close();

  const std::string log = Log();
  EXPECT_NE(log.find("Statistics enabled."), std::string::npos) << log;
  EXPECT_EQ(Count(log, "#######  Statistic ########"), 1) << log;
  const double job = Reported(log, "Duration of job: ");
  const double client = Reported(log, "Client time:     ");
  const double channel = Reported(log, "VC time:         ");
  const double wait = Reported(log, "Wait time:       ");
  EXPECT_GE(client, 80.0) << log;
  EXPECT_GE(channel, 0.0) << log;
  EXPECT_GE(job, client + channel) << log;
  EXPECT_NEAR(wait, job - client - channel, 0.001) << log;
  EXPECT_NEAR(Reported(log, "Percentage Wait: "), wait / job * 100.0, 0.001) << log;
  EXPECT_EQ(log.find("DriverOpen"), std::string::npos) << "level 8 alone writes no traces";
}

// The log switches: a "DebugFile" stored as an expandable string switches logging off, and each
// open reads them again.
TEST_F(StatisticsTest, LogSwitchesAreReadAtEachOpen) {
  ASSERT_TRUE(LoadPlugin("full"));
  SetDword(HKEY_LOCAL_MACHINE, kPluginKey, "DebugLevel", 7);
  SetString(HKEY_LOCAL_MACHINE, kPluginKey, "DebugFile", LogPath().string(), REG_EXPAND_SZ);
  ASSERT_EQ(host.Open(), VD_STATUS_SUCCESS);
  host.Close();
  EXPECT_FALSE(std::filesystem::exists(LogPath()));

  EnableLog(3);
  ASSERT_EQ(host.Open(), VD_STATUS_SUCCESS);
  host.Arrive("REROZAR", std::string("\x07", 1));
  host.Close();
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR] QuClntVD ("), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown communication byte: 7."), std::string::npos) << log;
  EXPECT_EQ(log.find("DriverOpen"), std::string::npos) << log;
}

}  // namespace
