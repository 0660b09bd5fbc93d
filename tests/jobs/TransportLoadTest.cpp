/*
 * Runs a hundred loopback print-server connections at once against one listener and checks each
 * job's output. Each thread drives one job in lockstep through SendJob, while the test thread
 * calls CheckSockets until all threads finish and no connection is left. Every print output is a
 * CapturingOutput that records its bytes into the shared Jobs maps under its name when closed. The
 * transport host and proto environment are set before the listener starts and reset at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "jobs/DataSocket.h"
#include "jobs/RecSocket.h"
#include "jobs/TransportHost.h"
#include "platform/AsyncSocket.h"
#include "LoopTestSupport.h"
#include "ProtoTestKit.h"
#include "TransportTestSupport.h"

using namespace prototest;

namespace {

using Host = transporttest::FixedPortHost;

// Print output that keeps each job apart, by document name.
struct Jobs {
  // Guards both maps, since outputs of different connections may close concurrently.
  std::mutex mutex;
  std::map<std::string, Bytes> printed;
  std::map<std::string, int> closes;
};

class CapturingOutput : public IPrintOutput {
 public:
  explicit CapturingOutput(Jobs& jobs) : m_jobs(jobs) {}
  int OpenPrintStream(int, const char*, const char* document, int) override {
    m_name = document ? document : "";
    return 0;
  }
  int WritePrintStream(const BYTE* data, UINT length, BOOL, BOOL) override {
    m_data.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  void ClosePrintStream() override {
    std::lock_guard<std::mutex> lock(m_jobs.mutex);
    // A second close under the same name would overwrite the data, so closes counts them.
    m_jobs.printed[m_name] = m_data;
    ++m_jobs.closes[m_name];
  }
  void AbortPrintStream() override {}

 private:
  Jobs& m_jobs;
  std::string m_name;
  Bytes m_data;
};

Bytes JobData(int index) {
  // The length is 32768 plus the index, so each job differs in length and in content.
  Bytes data(4 * 8192 + index, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 17 + static_cast<size_t>(index) * 101) ^ (i >> 6));
  return data;
}

// One print server connection in lockstep: command 13, job header, four packets.
bool SendJob(DWORD port, int index) {
  platform::AsyncSocket socket;
  if (!socket.SetBlocking(20000) || !socket.Connect("127.0.0.1", port)) return false;
  auto send = [&](const Bytes& b) { return socket.Send(b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); };
  auto ack = [&](int expected) {
    char c = -1;
    return socket.Receive(&c, 1) == 1 && c == expected;
  };
  const Bytes data = JobData(index);
  JobInfoFields spec;
  spec.user = "load";
  spec.document = "job" + std::to_string(index);
  // Each step waits for its one-byte ack (0 first, then 1); any short send or wrong ack fails the
  // job.
  if (!ack(0) || !send(Header(13)) || !ack(1) || !send(JobInfo(spec)) || !ack(1)) return false;
  // Rounds up to four pieces: index 3 gives 32771 bytes and pieces of 8193, 8193, 8193, 8192.
  const size_t piece = (data.size() + 3) / 4;
  for (size_t offset = 0, n = 0; offset < data.size(); offset += piece, ++n) {
    const bool last = offset + piece >= data.size();
    // The first packets are numbered 1, 2, 3 and the last is numbered 0.
    if (!send(Packet(last ? 0 : static_cast<unsigned>(n + 1), data.substr(offset, piece))) || !ack(1)) return false;
  }
  return true;
}

}  // namespace

// A hundred server connections at once, each sending a job of several packets: every job is
// printed once and byte for byte, and every connection is gone after the next check.
TEST(TransportLoadTest, HundredConcurrentJobs) {
  constexpr int kConnections = 100;
  Host host;
  host.port = looptest::FreeLoopbackPort();
  SetTransportHost(&host);
  Jobs jobs;
  ProtoHarness harness;
  harness.env.createPrintOutput = [&jobs] { return std::make_unique<CapturingOutput>(jobs); };
  SetProtoEnvironment(harness.env);
  {
    CRecSocket listener("127.0.0.1");
    ASSERT_EQ(listener.StartListener(), 0);

    std::atomic<int> done{0}, succeeded{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < kConnections; ++i)
      servers.emplace_back([&, i] {
        if (SendJob(host.port, i)) ++succeeded;
        ++done;
      });
    EXPECT_TRUE(looptest::PumpUntil([&] {
      listener.CheckSockets();
      // Both conditions are needed: a finished sender does not mean its connection has been
      // removed yet.
      return done == kConnections && listener.GetConnectionCount() == 0;
    }, 60000));
    for (auto& t : servers) t.join();
    EXPECT_EQ(succeeded, kConnections);
  }
  ASSERT_EQ(jobs.printed.size(), static_cast<size_t>(kConnections));
  for (int i = 0; i < kConnections; ++i) {
    const std::string name = "job" + std::to_string(i);
    EXPECT_EQ(jobs.closes[name], 1) << name;
    EXPECT_TRUE(jobs.printed[name] == JobData(i)) << name;
  }
  SetTransportHost(nullptr);
  SetProtoEnvironment(CProtoEnvironment{});
}
