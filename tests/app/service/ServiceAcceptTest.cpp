#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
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
  enum class Read { kWaitMore, kDone, kCounted };
  // Hands each peer to `read` whenever it has something to read, for up to `ms`, until `read`
  // is done with every peer; how many `read` counted.
  template <typename ReadFn>
  int CountPeers(int ms, ReadFn read) {
    std::vector<pollfd> waiting;
    for (int fd : peers) waiting.push_back({fd, POLLIN, 0});
    int counted = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
      if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
      for (std::size_t i = waiting.size(); i-- > 0;) {
        if (!waiting[i].revents) continue;
        const Read result = read(waiting[i].fd);
        if (result == Read::kWaitMore) continue;
        counted += result == Read::kCounted;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return counted;
  }
  // Waits up to `ms` for the first byte of every peer; how many got 0 (Ack0).
  int CountAck0(int ms) {
    return CountPeers(ms, [](int fd) { return ReadByte(fd) == 0 ? Read::kCounted : Read::kDone; });
  }
  // Waits up to `ms` for the service to end every peer's connection (reading what it sent);
  // how many it ended.
  int CountEnded(int ms) {
    return CountPeers(ms, [](int fd) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      return n > 0 || (n < 0 && errno == EAGAIN) ? Read::kWaitMore : Read::kCounted;
    });
  }
  // The service's open descriptors.
  std::size_t Descriptors() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/fd"))
      ++count;
    return count;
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

  // The service may run out of descriptors as soon as the first peers arrive: its lines are
  // counted against the time from here.
  const auto began = std::chrono::steady_clock::now();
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
  const auto exhausted = std::chrono::steady_clock::now() - began;
  for (int fd : peers) close(fd);
  peers.clear();
  EXPECT_EQ(Query("revision"), 0) << ReadWholeFile(QueryOutput());

  const int lines = CountLogLines("No descriptor left to accept a connection");
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(exhausted).count() + 2;
  EXPECT_GE(lines, 1) << ReadWholeFile(log);
  EXPECT_LE(lines, periods);
  // Lines written while no descriptor is left are lost; the others are there.
  EXPECT_GE(CountLogLines("No progress from the peer within 4 s in state WAITFIRSTHEADER"), 1);

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// 101 peers that each send the start of a command and then fall silent, under a descriptor limit
// of 150: whatever state each stopped in, they are ended once "ConnIdleTimeout" has passed, and
// new connections are served.
TEST_F(ServiceAcceptTest, PeersThatStallAnywhereAreEndedUnderATightDescriptorLimit) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog(3);
  SetValue("ConnIdleTimeout", "REG_DWORD", "3");
  SetValue("WatchPrinters", "REG_DWORD", "0");  // as above
  ASSERT_TRUE(StartService({"/usr/bin/prlimit", "--nofile=150", "--"})) << ReadWholeFile(log);

  const std::string starts[] = {
      CommandHeader("-1", 7, 0, 0).substr(0, 1),     // one byte
      CommandHeader("-1", 7, 0, 0).substr(0, 20),    // half a header
      CommandHeader("-1", 13, 0, 0),                 // command 13 without its job header
      CommandHeader("-1", 1, 100000, 0),             // command 1 without its file
      CommandHeader("-1", 3, 300, 0),                // command 3 without its text
      CommandHeader("-1", 16, 0, 0),                 // command 16 without a handshake
      "GET / HTTP/1.1\r\n",                         // an HTTP request without its empty line
  };
  ASSERT_TRUE(OpenPeers(101));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string& start = starts[i % std::size(starts)];
    ASSERT_EQ(send(peers[i], start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  EXPECT_EQ(CountEnded(60000), 101);
  for (int fd : peers) close(fd);
  peers.clear();
  EXPECT_EQ(Query("revision"), 0) << ReadWholeFile(QueryOutput());
  EXPECT_GE(CountLogLines("No progress from the peer within 3 s"), 1);

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A thousand peers ask for the printer list and read nothing: the service ends them once
// "ConnIdleTimeout" has passed and gives their descriptors and memory back.
TEST_F(ServiceAcceptTest, UnreadAnswersAreEndedAndTheirDescriptorsAndMemoryReturned) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cups->AddPrinter("Unread_" + std::to_string(i) + std::string(60, 'q')));
  SetValue("ConnIdleTimeout", "REG_DWORD", "3");
  // Freed memory goes back at once, also under the address sanitizer.
  setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
  const bool started = StartService();
  unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(started) << ReadWholeFile(log);
  ASSERT_EQ(Query("list"), 0) << ReadWholeFile(QueryOutput());
  const std::size_t descriptorsBefore = Descriptors();
  const std::size_t rssBefore = RssBytes(service);

  constexpr int kPeers = 1000;
  const std::string request = CommandHeader("-1", 14, 0, 0);
  for (int i = 0; i < kPeers; ++i) {
    const int fd = ConnectLoopback(port, 30, 4096);
    ASSERT_GE(fd, 0) << i;
    peers.push_back(fd);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  std::size_t rssPeak = 0;
  for (int i = 0; i < 600 && Descriptors() > descriptorsBefore + 5; ++i) {
    rssPeak = std::max(rssPeak, RssBytes(service));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(Descriptors(), descriptorsBefore + 5);
  EXPECT_LT(rssPeak, rssBefore + (std::size_t{96} << 20));
  EXPECT_LT(RssBytes(service), rssBefore + (std::size_t{16} << 20));
  EXPECT_EQ(Query("revision"), 0) << ReadWholeFile(QueryOutput());

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
