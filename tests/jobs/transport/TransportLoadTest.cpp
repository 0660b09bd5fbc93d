#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's run-time library.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "jobs/transport/DataSocket.h"
#include "jobs/transport/RecSocket.h"
#include "platform/net/AsyncSocket.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/SocketCensusTestSupport.h"

using namespace prototest;

namespace {


constexpr size_t kPacketSize = 8192;
constexpr size_t kPacketsPerJob = 64;

// Byte `i` of job `index` (the last packet is `index` bytes longer, so jobs differ in length).
char JobByte(int index, size_t i) {
  return static_cast<char>((i * 17 + static_cast<size_t>(index) * 101) ^ (i >> 6));
}

size_t JobSize(int index) { return kPacketSize * kPacketsPerJob + static_cast<size_t>(index); }

Bytes JobPiece(int index, size_t offset, size_t length) {
  Bytes piece(length, '\0');
  for (size_t i = 0; i < length; ++i) piece[i] = JobByte(index, offset + i);
  return piece;
}

// What each job printed: compared with the expected bytes as they arrive, so that the test
// itself holds no copy of the jobs and the client's heap can be measured.
struct PrintedJob {
  size_t size = 0;
  bool exact = true;
  int closes = 0;
};

struct Jobs {
  std::mutex mutex;
  std::map<std::string, PrintedJob> printed;
};

class CheckingOutput : public IPrintOutput {
 public:
  explicit CheckingOutput(Jobs& jobs) : m_jobs(jobs) {}
  int OpenPrintStream(int, const char*, const char* document, int) override {
    m_name = document ? document : "";
    m_index = m_name.size() > 3 ? std::atoi(m_name.c_str() + 3) : -1;
    return 0;
  }
  int WritePrintStream(const BYTE* data, UINT length, BOOL, BOOL) override {
    for (UINT i = 0; i < length; ++i)
      if (m_index < 0 || static_cast<char>(data[i]) != JobByte(m_index, m_job.size + i)) m_job.exact = false;
    m_job.size += length;
    return 0;
  }
  void ClosePrintStream() override {
    std::lock_guard<std::mutex> lock(m_jobs.mutex);
    PrintedJob& job = m_jobs.printed[m_name];
    job.size = m_job.size;
    job.exact = m_job.exact;
    ++job.closes;
  }
  void AbortPrintStream() override {}

 private:
  Jobs& m_jobs;
  std::string m_name;
  int m_index = -1;
  PrintedJob m_job;
};

// Bytes the process has allocated on the heap and not freed (freed blocks held back by the
// address sanitizer do not count).
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// One print server connection in lockstep: command 13, job header, the packets.
bool SendJob(DWORD port, int index) {
  platform::AsyncSocket socket;
  if (!socket.SetBlocking(20000) || !socket.Connect("127.0.0.1", port)) return false;
  auto send = [&](const Bytes& b) { return socket.Send(b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); };
  auto ack = [&](int expected) {
    char c = -1;
    return socket.Receive(&c, 1) == 1 && c == expected;
  };
  JobInfoFields spec;
  spec.user = "load";
  spec.document = "job" + std::to_string(index);
  if (!ack(0) || !send(Header(13)) || !ack(1) || !send(JobInfo(spec)) || !ack(1)) return false;
  const size_t size = JobSize(index);
  for (size_t offset = 0, n = 0; offset < size; offset += kPacketSize, ++n) {
    const bool last = n + 1 == kPacketsPerJob;
    const size_t length = last ? size - offset : kPacketSize;
    if (!send(Packet(last ? 0 : static_cast<unsigned>(n + 1), JobPiece(index, offset, length))) || !ack(1)) return false;
    if (last) break;
  }
  return true;
}

}  // namespace

// A hundred server connections at once, each sending a job of several packets: every job is
// printed once and byte for byte, every connection is gone after the next check, and the
// client's heap stays far below the bytes that went through it.
TEST(TransportLoadTest, HundredConcurrentJobs) {
  constexpr int kConnections = 100;
  Jobs jobs;
  ProtoHarness harness;
  clienttest::FakeClient& host = harness.client;
  host.port = looptest::FreeLoopbackPort();
  harness.env.createPrintOutput = [&jobs] { return std::make_unique<CheckingOutput>(jobs); };
  {
    CRecSocket listener(harness.env, "127.0.0.1");
    ASSERT_EQ(listener.StartListener(host.port), 0);

    const size_t heapBefore = LiveHeapBytes();
    size_t heapPeak = heapBefore;
    std::atomic<int> done{0}, succeeded{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < kConnections; ++i)
      servers.emplace_back([&, i] {
        if (SendJob(host.port, i)) ++succeeded;
        ++done;
      });
    EXPECT_TRUE(looptest::PumpUntil([&] {
      heapPeak = std::max(heapPeak, LiveHeapBytes());
      listener.CheckSockets();
      return done == kConnections && sockettest::AcceptedOn(host.port).empty();
    }, 60000));
    for (auto& t : servers) t.join();
    EXPECT_EQ(succeeded, kConnections);
    // Each connection holds a packet or two and its decompressor (the senders' buffers count as
    // well); a client that kept the jobs would grow by about the bytes sent.
    size_t sent = 0;
    for (int i = 0; i < kConnections; ++i) sent += JobSize(i);
    const size_t grown = heapPeak - heapBefore;
    EXPECT_LT(grown, sent / 2) << "heap grew by " << grown << " bytes for " << sent << " bytes sent";
  }
  ASSERT_EQ(jobs.printed.size(), static_cast<size_t>(kConnections));
  for (int i = 0; i < kConnections; ++i) {
    const std::string name = "job" + std::to_string(i);
    const PrintedJob& job = jobs.printed[name];
    EXPECT_EQ(job.closes, 1) << name;
    EXPECT_EQ(job.size, JobSize(i)) << name;
    EXPECT_TRUE(job.exact) << name;
  }
}
