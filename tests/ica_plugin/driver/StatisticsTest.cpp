#include <gtest/gtest.h>

#include <string>

#include "ica_plugin/driver/VirtualDriver.h"
#include "support/IcaPluginTestSupport.h"

namespace {

using namespace Quorvane::VirtualChannel;

// A counter in milliseconds that only moves when the test's stream says so.
std::int64_t g_now = 1000;
struct TestCounter : CCounter {
  std::int64_t Now() const override { return g_now; }
  std::int64_t Frequency() const override { return 1000; }
};

// A client stream whose calls take known times: Open 5 ms, Write 7, a Read that yields data 11,
// Close 13. Its one reply is "r" after the first Write.
class TimedStream : public CClientStream {
 public:
  DWORD Init(const std::string&) override { return 0; }
  DWORD Open(ConnectionHandle* handle) override {
    g_now += 5;
    *handle = 1;
    return 0;
  }
  DWORD Read(ConnectionHandle, std::uint8_t* buffer, DWORD, DWORD* read, DWORD) override {
    if (!m_reply) return kErrorNoData;
    m_reply = false;
    g_now += 11;
    buffer[0] = 'r';
    *read = 1;
    return 0;
  }
  DWORD Write(ConnectionHandle, const std::uint8_t*, DWORD, DWORD) override {
    g_now += 7;
    m_reply = true;
    return 0;
  }
  DWORD Close(ConnectionHandle) override {
    g_now += 13;
    return 0;
  }
  DWORD Finalize() override { return 0; }

 private:
  bool m_reply = false;
};

class StatisticsTest : public qvtest::IcaPluginTest {
 protected:
  void TearDown() override {
    host.Unload();
    TheVirtualDriver().SetStreamFactory(nullptr);
    TheVirtualDriver().SetCounter(std::make_unique<CCounter>());
    IcaPluginTest::TearDown();
  }
};

// With bit 8 of the level, a job's client time collects the stream's open, write, reading and
// close; the job's duration runs from open to close; the report goes to the log at level 8 only.
TEST_F(StatisticsTest, JobTimesFromAnInjectedClock) {
  EnableLog(8);
  TheVirtualDriver().SetCounter(std::make_unique<TestCounter>());
  TheVirtualDriver().SetStreamFactory([](int kind) -> std::unique_ptr<CClientStream> {
    if (kind == CVirtualDriver::kStreamDll) return std::make_unique<TimedStream>();
    return nullptr;
  });
  host.Attach(qvtest::LinkedDriver());
  ASSERT_EQ(host.Open(), VD_STATUS_SUCCESS);
  ASSERT_TRUE(TheVirtualDriver().StatisticsOn());
  host.Arrive("REROZAR", std::string("\x01", 1));
  host.Arrive("REROZAR", std::string("\x03" "data", 5));
  EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
  EXPECT_EQ(host.TakeOutput("REROZAR"), "r");
  host.Arrive("REROZAR", std::string("\x02", 1));
  EXPECT_DOUBLE_EQ(TheVirtualDriver().ClientTime(), 36.0);
  EXPECT_DOUBLE_EQ(TheVirtualDriver().JobDuration(), 36.0);
  EXPECT_DOUBLE_EQ(TheVirtualDriver().ChannelTime(), 0.0);
  host.Close();

  const std::string log = Log();
  EXPECT_NE(log.find("Statistics enabled."), std::string::npos) << log;
  EXPECT_NE(log.find("Duration of job: 36.000000 milliseconds."), std::string::npos) << log;
  EXPECT_NE(log.find("Client time:     36.000000 milliseconds."), std::string::npos) << log;
  EXPECT_NE(log.find("Wait time:       0.000000 milliseconds."), std::string::npos) << log;
  EXPECT_EQ(log.find("DriverOpen"), std::string::npos) << "level 8 alone writes no traces";
}

// The log switches: a "DebugFile" stored as an expandable string switches logging off, and each
// open reads them again.
TEST_F(StatisticsTest, LogSwitchesAreReadAtEachOpen) {
  TheVirtualDriver().SetStreamFactory([](int kind) -> std::unique_ptr<CClientStream> {
    if (kind == CVirtualDriver::kStreamDll) return std::make_unique<TimedStream>();
    return nullptr;
  });
  host.Attach(qvtest::LinkedDriver());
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
