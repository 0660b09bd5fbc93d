// Job memory: connections share one budget for packets in flight; a packet the budget cannot
// hold waits with its connection paused, and every packet gives its share back.
#include <gtest/gtest.h>

#include <random>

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

TEST_F(ProtoMemoryTest, PacketBeyondTheBudgetWaitsUntilAnotherGivesItsShareBack) {
  const Bytes firstData = Noise(100000, 1), secondData = Noise(100000, 2);
  const Bytes first = Packet(0, firstData), second = Packet(0, secondData);
  auto a = Open();
  auto b = Open();

  a->Feed(first.substr(0, 5000));
  EXPECT_GT(budget.GetHeld(), 200000u);
  b->Feed(second.substr(0, 700));  // header and some data: the budget cannot hold it
  EXPECT_TRUE(b->paused);
  EXPECT_FALSE(a->paused);

  // While it waits, each check tries again; a minute on, the server hears "still working".
  b->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(b->Take(), "");
  now += 60000;
  b->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(b->Take(), Ack({2}));

  a->Feed(first.substr(5000));
  EXPECT_EQ(a->Take(), Ack({1}));
  EXPECT_EQ(budget.GetHeld(), 0u);

  b->GetProto()->OnKeepAliveTick();
  EXPECT_FALSE(b->paused);
  b->Feed(second.substr(700));
  EXPECT_EQ(b->Take(), Ack({1}));
  EXPECT_EQ(budget.GetHeld(), 0u);
  EXPECT_EQ(print.data, firstData + secondData);
  EXPECT_EQ(print.closes, 2);
}

TEST_F(ProtoMemoryTest, SharesComeBackOnEveryEnding) {
  const Bytes data = Noise(50000, 3);
  struct Case {
    const char* what;
    Bytes wire;
    bool destroy;
    Bytes answer;
  } const cases[] = {
      {"packet printed", Packet(1, data), false, Ack({1})},
      {"corrupt packet", Le16(0) + Le32(60000) + Le32(50000) + Noise(60000, 4), false, Ack({0})},
      {"connection gone mid-packet", Packet(0, data).substr(0, 20000), true, ""},
      {"packet larger than the whole budget", Le16(0) + Le32(200000) + Le32(200000), false,
       Ack({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Open();
    conn->Feed(c.wire);
    EXPECT_EQ(conn->Take(), c.answer);
    if (c.destroy) conn.reset();
    EXPECT_EQ(budget.GetHeld(), 0u);
    EXPECT_FALSE(conn && conn->paused);
  }
}
