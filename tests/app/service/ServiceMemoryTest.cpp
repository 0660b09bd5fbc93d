// The service program's memory under packets from many connections: announced sizes are not
// allocated ahead of their data, and a large packet's buffers go once it is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(QV_BINARY_DIR) + "/bin/";
constexpr size_t kMiB = size_t{1} << 20;

void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// A command header of version 2 for printer -1.
std::string CommandHeader(uint32_t command) {
  std::string h = "-1";
  h.resize(20, '\0');
  PutLe(h, 2, 4);
  PutLe(h, command, 4);
  PutLe(h, 0, 4);
  PutLe(h, 0, 4);
  return h;
}

std::string PacketHeader(uint16_t sequence, uint32_t compressed, uint32_t original) {
  std::string h;
  PutLe(h, sequence, 2);
  PutLe(h, compressed, 4);
  PutLe(h, original, 4);
  return h;
}

// A blocking connection to the service.
class Peer {
 public:
  explicit Peer(unsigned port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{60, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
  }
  ~Peer() { Close(); }
  bool Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next acknowledgement other than 2 (still working); -1 when none came.
  int Ack() {
    unsigned char b = 2;
    while (b == 2)
      if (recv(m_fd, &b, 1, 0) != 1) return -1;
    return b;
  }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

class ServiceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qvmem-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "store");
    log = dir / "output.txt";
    if (const char* store = getenv("QV_REGISTRY_DIR")) savedStore = store;
    setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
    port = looptest::FreeLoopbackPort();
    SetValue("Port", std::to_string(port));
    SetValue("BoundIPs", "127.0.0.1", "REG_MULTI_SZ");
  }
  void TearDown() override {
    if (service > 0) {
      kill(service, SIGTERM);
      waitpid(service, nullptr, 0);
    }
    if (savedStore.empty()) unsetenv("QV_REGISTRY_DIR");
    else setenv("QV_REGISTRY_DIR", savedStore.c_str(), 1);
    fs::remove_all(dir);
  }
  void SetValue(const std::string& name, const std::string& data,
                const std::string& type = "REG_DWORD") {
    const pid_t pid = proctest::Spawn({kBin + "qvreg", "add", "HKLM\\SOFTWARE\\Quorvane\\Client",
                                       "/v", name, "/t", type, "/d", data},
                                      log.string(), true, true);
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
  }
  // Starts the service; freed memory goes back at once, also under the address sanitizer.
  void Start() {
    setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
    service = proctest::Spawn({kBin + "qvn32svc"}, log.string(), true, true);
    unsetenv("ASAN_OPTIONS");
    ASSERT_GT(service, 0);
    for (int i = 0; i < 600; ++i) {
      Peer probe(port);
      probe.Send(CommandHeader(8));
      if (probe.Ack() == 0 && probe.Ack() == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    FAIL() << "the service did not answer: "
           << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir, log;
  std::string savedStore;
  unsigned port = 0;
  pid_t service = -1;
};

}  // namespace

// 200 connections each announce a packet of 64 MiB and send nothing of it: the service's
// resident memory grows by less than 48 MiB (a buffer per announcement would be 12.5 GiB).
// Then one 40 MiB packet is printed; after it the resident memory is back within 16 MiB of
// where it was before.
TEST_F(ServiceMemoryTest, AnnouncedPacketsTakeNoMemoryAndDonePacketsGiveItBack) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Mem_Capture"));
  ASSERT_TRUE(cups->SetDefault("Mem_Capture"));
  Start();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t atStart = qvtest::RssBytes(service);

  {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 200; ++i) {
      auto peer = std::make_unique<Peer>(port);
      ASSERT_TRUE(peer->Send(CommandHeader(7)));
      ASSERT_EQ(peer->Ack(), 0);  // Ack0
      ASSERT_EQ(peer->Ack(), 1);
      ASSERT_TRUE(peer->Send(PacketHeader(0, 64 * kMiB, 64 * kMiB)));
      peers.push_back(std::move(peer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t announced = qvtest::RssBytes(service);
    RecordProperty("rss_start_kib", std::to_string(atStart / 1024));
    RecordProperty("rss_200_announced_kib", std::to_string(announced / 1024));
    std::printf("RSS at start %zu KiB, with 200 announced 64 MiB packets %zu KiB\n",
                atStart / 1024, announced / 1024);
    EXPECT_LT(announced, atStart + 48 * kMiB);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // 40 MiB that do not compress: the packet holds about 80 MiB while it is worked on.
  std::string data(40 * kMiB, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < data.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&data[i], &r, 4);
  }
  uLongf packedSize = compressBound(data.size());
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 1),
            Z_OK);
  packed.resize(packedSize);
  const size_t before = qvtest::RssBytes(service);
  {
    Peer peer(port);
    ASSERT_TRUE(peer.Send(CommandHeader(7)));
    ASSERT_EQ(peer.Ack(), 0);
    ASSERT_EQ(peer.Ack(), 1);
    ASSERT_TRUE(peer.Send(PacketHeader(0, static_cast<uint32_t>(packed.size()),
                                       static_cast<uint32_t>(data.size())) +
                          packed));
    EXPECT_EQ(peer.Ack(), 1);
    // The connection stays open: its buffers must go all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t after = qvtest::RssBytes(service);
    std::printf("RSS before the 40 MiB packet %zu KiB, after it %zu KiB\n", before / 1024,
                after / 1024);
    EXPECT_LT(after, before + 16 * kMiB);
  }
}
