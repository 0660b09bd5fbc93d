#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

using namespace qvtest;

namespace {

class ServiceAcceptTest : public ServiceTest {
 protected:
  void TearDown() override {
    for (int fd : peers) close(fd);
    ServiceTest::TearDown();
  }
  // Opens `count` connections whose reads wait up to 30 s; false when one fails.
  bool OpenPeers(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectLoopback(port, 30);
      if (fd < 0) return false;
      peers.push_back(fd);
    }
    return true;
  }
  // Waits up to `ms` for the first byte of every peer; how many got 0 (Ack0).
  int CountAck0(int ms) {
    std::vector<pollfd> waiting;
    for (int fd : peers) waiting.push_back({fd, POLLIN, 0});
    int acks = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
      if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
      for (std::size_t i = waiting.size(); i-- > 0;) {
        if (!waiting[i].revents) continue;
        if (ReadByte(waiting[i].fd) == 0) ++acks;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return acks;
  }

  std::vector<int> peers;
};

}  // namespace

// A burst of a thousand connections while every debug log line is written: each one is taken
// from the kernel's queue and greeted with its Ack0, none is left hanging.
TEST_F(ServiceAcceptTest, BurstOfConnectsIsAcceptedWithDebugLogOn) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog(7);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);

  constexpr int kBurst = 1000;
  ASSERT_TRUE(OpenPeers(kBurst));
  EXPECT_EQ(CountAck0(60000), kBurst);
  for (int fd : peers) close(fd);
  peers.clear();

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No descriptor left: the service waits for its next check instead of trying again at once (the
// CPU stays near idle), says so once per check, ends connections that send no command, and then
// serves new ones.
TEST_F(ServiceAcceptTest, DescriptorExhaustionBacksOffAndIdlePeersAreEnded) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog(3);
  constexpr int kIdleSeconds = 4;
  SetValue("ConnIdleTimeout", "REG_DWORD", std::to_string(kIdleSeconds));
  // The printer observation stays off: the sanitizers' first type check of a class needs a
  // descriptor, and the observation's first report could come while none is left.
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(StartService({"/usr/bin/prlimit", "--nofile=40", "--"})) << ReadWholeFile(log);

  ASSERT_TRUE(OpenPeers(45));  // the kernel completes them; the service runs out of descriptors
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long ticksBefore = CpuTicks(service);
  const auto measured = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long busy = CpuTicks(service) - ticksBefore;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
  // A service that tries again at once spends the whole time on it.
  EXPECT_LT(static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.3 * seconds) << busy;

  // Every idle peer is ended in turn (those still queued once they were accepted).
  int ended = 0;
  for (int fd : peers) {
    int byte;
    while ((byte = ReadByte(fd)) >= 0) {}
    ended += byte == -2;
  }
  EXPECT_EQ(ended, 45);
  const auto exhausted = std::chrono::steady_clock::now() - measured;
  for (int fd : peers) close(fd);
  peers.clear();
  EXPECT_EQ(Query("revision"), 0) << ReadWholeFile(QueryOutput());

  const int lines = CountLogLines("No descriptor left to accept a connection");
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(exhausted).count() + 2;
  EXPECT_GE(lines, 1) << ReadWholeFile(log);
  EXPECT_LE(lines, periods);
  // Lines written while no descriptor is left are lost; the others are there.
  EXPECT_GE(CountLogLines("No command from the peer within 4 s"), 1);

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
