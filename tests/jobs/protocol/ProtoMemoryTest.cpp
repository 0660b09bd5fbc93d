// Job memory: connections share one budget for packets in flight. A packet reserves its data as
// they arrive and its inflated block once they are complete; one that finds no room waits with
// its connection paused, and every packet gives its share back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "jobs/protocol/BlockPool.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

// Bytes that do not compress: a packet needs about twice their size.
Bytes Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class ProtoMemoryTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override { env.memoryBudget = &budget; }

  // A connection with command 7 accepted.
  std::unique_ptr<FakeComm> Open() {
    auto c = std::make_unique<FakeComm>();
    c->CreateProto(env, 0);
    c->GetProto()->InitPeerConn();
    c->Feed(Header(7));
    EXPECT_EQ(c->Take(), Ack({0, 1}));
    return c;
  }

  CJobMemoryBudget budget{300000};
};

}  // namespace

// A packet's header reserves nothing: two peers that announce packets the budget could hold only
// one at a time, and send nothing, leave room for another job, which is printed at once. What a
// peer sends is reserved as it arrives, never far ahead of it; the announcers lose their jobs
// once they fall behind the least progress in a "ConnIdleTimeout".
TEST_F(ProtoMemoryTest, AnnouncedPacketsHoldNothingUntilTheirDataArrive) {
  const Bytes announce = Le16(1) + Le32(150000) + Le32(150000);
  auto first = Open();
  auto second = Open();
  first->Feed(announce);
  second->Feed(announce);
  EXPECT_EQ(budget.GetHeld(), 0u);
  EXPECT_FALSE(first->paused || second->paused);

  const Bytes data = Noise(100000, 5);
  auto job = Open();
  job->Feed(Packet(0, data));
  EXPECT_EQ(job->Take(), Ack({1}));
  EXPECT_EQ(print.data, data);
  EXPECT_EQ(budget.GetHeld(), 0u);

  first->Feed(Noise(40000, 6));
  EXPECT_GE(budget.GetHeld(), 40000u);
  EXPECT_LE(budget.GetHeld(), 80000u);

  now += 60000;
  first->GetProto()->OnKeepAliveTick();
  second->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(first->Take(), "");  // 40000 bytes in the period: enough
  EXPECT_EQ(second->Take(), Ack({0}));
  EXPECT_TRUE(second->GetProto()->IsFinished());
  now += 60000;
  first->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(first->Take(), Ack({0}));
  EXPECT_EQ(budget.GetHeld(), 0u);
}

// A packet whose inflated block finds no room waits, paused, and the server hears every minute
// that it is still worked on; once another job gives its share back, it goes on.
TEST_F(ProtoMemoryTest, PacketThatFindsNoRoomWaitsUntilAnotherGivesItsShareBack) {
  const Bytes firstData = Noise(100000, 1), secondData = Noise(100000, 2);
  const Bytes first = Packet(0, firstData), second = Packet(0, secondData);
  auto a = Open();
  auto b = Open();

  a->Feed(first.substr(0, 90000));
  b->Feed(second);  // its data fit beside a's, its block does not
  EXPECT_TRUE(b->paused);
  EXPECT_FALSE(a->paused);
  EXPECT_EQ(b->Take(), "");

  // While it waits, each check tries again; a minute on, the server hears "still working".
  b->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(b->Take(), "");
  now += 60000;
  b->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(b->Take(), Ack({2}));

  a.reset();  // the peer has gone: its share comes back
  b->GetProto()->OnKeepAliveTick();
  EXPECT_FALSE(b->paused);
  EXPECT_EQ(b->Take(), Ack({1}));
  EXPECT_EQ(print.data, secondData);
  EXPECT_EQ(budget.GetHeld(), 0u);
}

// Packets that each fit alone but not together wait for each other's memory while they hold their
// data. Nothing else holds any that could come free: the first to be checked gives its job up,
// and the other goes on.
TEST_F(ProtoMemoryTest, PacketsThatWaitForEachOthersMemoryAreUntangled) {
  const Bytes firstData = Noise(100000, 1), secondData = Noise(100000, 2);
  const Bytes first = Packet(0, firstData), second = Packet(0, secondData);
  auto a = Open();
  auto b = Open();
  a->Feed(first.substr(0, first.size() - 1));
  b->Feed(second.substr(0, second.size() - 1));
  a->Feed(first.substr(first.size() - 1));
  b->Feed(second.substr(second.size() - 1));
  EXPECT_TRUE(a->paused && b->paused);

  a->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(a->Take(), Ack({0}));
  EXPECT_TRUE(a->GetProto()->IsFinished());
  b->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(b->Take(), Ack({1}));
  EXPECT_EQ(print.data, secondData);
  EXPECT_EQ(print.closes, 1);
  a.reset();
  EXPECT_EQ(budget.GetHeld(), 0u);
}

TEST_F(ProtoMemoryTest, SharesComeBackOnEveryEnding) {
  const Bytes data = Noise(50000, 3);
  struct Case {
    const char* what;
    std::vector<Bytes> wire;
    bool destroy;
    Bytes answer;
  } const cases[] = {
      {"job printed", {Packet(1, data), Packet(0, data)}, false, Ack({1, 1})},
      {"corrupt packet", {Le16(0) + Le32(60000) + Le32(50000) + Noise(60000, 4)}, false, Ack({0})},
      {"connection gone mid-packet", {Packet(0, data).substr(0, 20000)}, true, ""},
      {"packet larger than the whole budget", {Le16(0) + Le32(200000) + Le32(200000)}, false,
       Ack({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Open();
    for (const Bytes& bytes : c.wire) conn->Feed(bytes);
    EXPECT_EQ(conn->Take(), c.answer);
    if (c.destroy) conn.reset();
    EXPECT_EQ(budget.GetHeld(), 0u);
    EXPECT_FALSE(conn && conn->paused);
  }
}

// Within a job a packet's buffers serve the next packets: what the job holds stays the same from
// packet to packet, within a packet's compressed data and a few blocks, and all of it comes back
// with the job's end.
TEST_F(ProtoMemoryTest, BuffersServeTheNextPacketsOfTheJobAndGoWithIt) {
  auto conn = Open();
  const Bytes first = Noise(50000, 10);
  conn->Feed(Packet(1, first));
  EXPECT_EQ(conn->Take(), Ack({1}));
  const std::size_t held = budget.GetHeld();
  EXPECT_GE(held, 50000u);
  EXPECT_LE(held, 50100u + (CBlockPool::kMaxKept + 1) * 50000u);
  for (unsigned seed = 11; seed < 16; ++seed) {
    conn->Feed(Packet(1, Noise(50000 - seed, seed)));
    EXPECT_EQ(conn->Take(), Ack({1}));
    EXPECT_EQ(budget.GetHeld(), held) << seed;
  }
  conn->Feed(Packet(0, Noise(1000, 20)));
  EXPECT_EQ(conn->Take(), Ack({1}));
  EXPECT_EQ(budget.GetHeld(), 0u);
}
