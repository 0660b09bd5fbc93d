// Printer properties through the running service program: the driver block list, command 17
// while the print system does not answer, and on many connections at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/PrivateCupsTestSupport.h"
#include "support/PropertyRequestTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::CommandHeader;
using qvtest::ReadWholeFile;
using Clock = std::chrono::steady_clock;

class ServicePropertiesTest : public qvtest::ServiceTest {
 protected:
  static std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

  // Command 17 for `printer`: everything that comes back within `timeoutSeconds`, up to `wanted`
  // bytes (Ack0 included).
  std::string RequestProps(const char* printer, size_t wanted, long timeoutSeconds = 10) {
    const int fd = qvtest::ConnectLoopback(port, timeoutSeconds);
    if (fd < 0) return {};
    std::string received = qvtest::ReceiveAtLeast(fd, 1);
    const std::string header = CommandHeader(printer, 17, 0, 0x3FE);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    received = qvtest::ReceiveAtLeast(fd, wanted, received);
    close(fd);
    return received;
  }
};

}  // namespace

// A printer whose driver is on "BlockProperties" (exact name) is never gathered: command 17 gets
// the 36-byte empty entry and the property cache starts no worker for it, while a printer with
// another driver gets its full entry and its worker.
TEST_F(ServicePropertiesTest, BlockedDriverGetsTheEmptyEntryAndNoCacheWorker) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("BL_Blocked", Ppd("qvtest-mono.ppd")));
  ASSERT_TRUE(cups->AddPrinter("BL_Open", Ppd("qvtest-color.ppd")));
  ASSERT_TRUE(cups->SetDefault("BL_Blocked"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  SetValue("BlockProperties", "REG_MULTI_SZ", "Generic Mono Printer");
  SetValue("CachePrinterProperties", "REG_DWORD", "1");
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);

  const std::string blocked = RequestProps("-1", 2 + 40, 5);
  ASSERT_EQ(blocked.size(), 2u + 36u) << DebugLog();
  EXPECT_EQ(blocked[1], 1);
  EXPECT_EQ(static_cast<unsigned char>(blocked[2]), 32u);  // the entry's length field: an empty entry

  ASSERT_TRUE(cups->SetDefault("BL_Open"));
  const std::string open = RequestProps("-1", 2 + 37, 10);
  EXPECT_GT(open.size(), 2u + 36u);

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(log);
  const std::string debug = DebugLog();
  EXPECT_EQ(debug.find("Worker for printer 'BL_Blocked'"), std::string::npos) << debug;
  EXPECT_NE(debug.find("Worker for printer 'BL_Open'"), std::string::npos) << debug;
}

// With the print system stopped, command 17 is answered with acknowledgement 5 once
// "PropertyRequestTimeout" has passed, other connections are served meanwhile, and a stop ends
// the program within its deadline.
TEST_F(ServicePropertiesTest, StoppedPrintSystemDelaysNeitherTheTimeOutNorOtherConnections) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("SL_Printer"));
  ASSERT_TRUE(cups->SetDefault("SL_Printer"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  SetValue("PropertyRequestTimeout", "REG_DWORD", "2");
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);

  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());

  const int first = qvtest::ConnectLoopback(port, 20);
  ASSERT_GE(first, 0);
  ASSERT_EQ(qvtest::ReceiveAtLeast(first, 1).size(), 1u);
  const std::string header = CommandHeader("-1", 17, 0, 0x3FE);
  const auto sent = Clock::now();
  send(first, header.data(), header.size(), MSG_NOSIGNAL);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int second = qvtest::ConnectLoopback(port, 20);
  ASSERT_GE(second, 0);
  const auto connected = Clock::now();
  EXPECT_EQ(qvtest::ReceiveAtLeast(second, 1), std::string(1, '\0'));
  EXPECT_LT(Clock::now() - connected, std::chrono::seconds(1));
  close(second);

  const std::string answer = qvtest::ReceiveAtLeast(first, 1);
  const auto elapsed = Clock::now() - sent;
  close(first);
  EXPECT_EQ(answer, std::string(1, '\5'));
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(5));

  const auto stopped = Clock::now();
  const int status = StopService(35000);
  EXPECT_TRUE(WIFEXITED(status)) << ReadWholeFile(log);
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(31));
}

// Whole entries of PPD printers asked on many connections at once, with the property cache off so
// that every request reads its printer's PPD: each connection gets its printer's own entry, none
// is lost or crossed with another, and the service ends cleanly.
TEST_F(ServicePropertiesTest, EntriesAskedOnManyConnectionsAtOnceAreEachTheirOwn) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("MC_Color", Ppd("qvtest-color.ppd")));
  ASSERT_TRUE(cups->AddPrinter("MC_Finishing", Ppd("qvtest-finishing.ppd")));
  SetValue("CachePrinterProperties", "REG_DWORD", "0");
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_EQ(Query("list"), 0) << ReadWholeFile(QueryOutput());

  qvtest::ExpectEntriesAtOnceAsAlone(port, ReadWholeFile(QueryOutput()), {"MC_Color", "MC_Finishing"});

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(log);
}

// A printer without a PPD (a queue that passes documents through unchanged) gets its entry, and
// asking for it puts no error or warning on stderr: what the printer does not have is no fault.
// A listed printer gone from the print system still is one, logged with its name.
TEST_F(ServicePropertiesTest, PrinterWithoutPpdIsAnsweredWithoutErrorsOrWarnings) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("NP_Raw"));
  // Without observation the list keeps the printer once it is gone from the print system.
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_EQ(Query("list"), 0) << ReadWholeFile(QueryOutput());
  const std::string id = qvtest::ListedId(ReadWholeFile(QueryOutput()), "NP_Raw");
  ASSERT_FALSE(id.empty()) << ReadWholeFile(QueryOutput());

  std::size_t before = ReadWholeFile(log).size();
  const std::string answer = qvtest::RequestWholeEntry(port, id);
  ASSERT_GT(answer.size(), 2u + 36u);
  EXPECT_EQ(answer[1], 1);
  EXPECT_EQ(ReadWholeFile(log).substr(before), "");

  ASSERT_TRUE(cups->RemovePrinter("NP_Raw"));
  before = ReadWholeFile(log).size();
  EXPECT_EQ(qvtest::RequestWholeEntry(port, id), std::string("\0\5", 2));
  const std::string failed = ReadWholeFile(log).substr(before);
  EXPECT_NE(failed.find("NP_Raw"), std::string::npos) << failed;

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(log);
}
