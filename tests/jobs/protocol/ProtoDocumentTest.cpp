// Raw jobs written by their document's worker thread: the engine hands each block over, answers
// the first and last packets once the worker reports and the others while a few blocks wait to be
// written, the bound on open documents makes later jobs wait, and a connection that goes while
// its worker writes leaves nothing half printed: a job that has come whole is ended by its worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "jobs/output/DocumentWorkers.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

// Command 7 with its first packet, each in a receive of its own.
void FeedJob(FakeComm& comm, const Bytes& packet) {
  comm.Feed(Header(7));
  comm.Feed(packet);
}

// Print output whose writes wait while the gate is shut, and that notes which thread ran them.
struct GatedLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = true;
  int writesWaiting = 0;
  int failOpen = 0;
  int failWrite = 0;
  Bytes data;
  int opens = 0;
  int closes = 0;
  int aborts = 0;
  bool ranOnCaller = false;

  void Shut() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  // Waits until a write waits at the shut gate.
  bool WaitForBlockedWrite() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return writesWaiting > 0; });
  }
  template <typename F>
  auto Read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }
};

class GatedOutput : public IPrintOutput {
 public:
  GatedOutput(GatedLog& log, std::thread::id caller) : m_log(log), m_caller(caller) {}
  int OpenPrintStream(int, const char*, const char*, int) override {
    std::lock_guard<std::mutex> lock(m_log.mutex);
    Note();
    ++m_log.opens;
    return m_log.failOpen;
  }
  int WritePrintStream(const BYTE* data, UINT length, BOOL, BOOL) override {
    std::unique_lock<std::mutex> lock(m_log.mutex);
    Note();
    ++m_log.writesWaiting;
    m_log.changed.notify_all();
    m_log.changed.wait(lock, [this] { return m_log.gateOpen; });
    --m_log.writesWaiting;
    m_log.data.append(reinterpret_cast<const char*>(data), length);
    return m_log.failWrite;
  }
  void ClosePrintStream() override {
    std::lock_guard<std::mutex> lock(m_log.mutex);
    Note();
    ++m_log.closes;
  }
  void AbortPrintStream() override {
    std::lock_guard<std::mutex> lock(m_log.mutex);
    Note();
    ++m_log.aborts;
  }

 private:
  void Note() {
    if (std::this_thread::get_id() == m_caller) m_log.ranOnCaller = true;
  }
  GatedLog& m_log;
  std::thread::id m_caller;
};

class ProtoDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MessageLoop::ForCurrentThread();
    client.printers = {{3, "Laser"}};
    client.Install(env);
    env.documentWorkers = &workers;
    env.nowMs = [this] { return now; };
  }
  // A connection whose print output writes into `log`.
  std::unique_ptr<FakeComm> Connect(GatedLog& log) {
    const std::thread::id caller = std::this_thread::get_id();
    env.createPrintOutput = [&log, caller] { return std::make_unique<GatedOutput>(log, caller); };
    auto comm = std::make_unique<FakeComm>();
    comm->CreateProto(env, 0);
    comm->GetProto()->InitPeerConn();
    comm->Take();
    return comm;
  }
  // True when a new job is let in at once, its first packet answered 1 and not 2 (wait for a
  // slot): with one slot, the jobs before it gave theirs back.
  bool NextJobGetsASlot(GatedLog& log) {
    auto next = Connect(log);
    FeedJob(*next, Packet(1, "next "));
    return AwaitSent(*next, 2) && next->Take() == Ack({1, 1});
  }
  // Pumps the loop until the connection has received `count` bytes.
  static bool AwaitSent(FakeComm& comm, size_t count) {
    return looptest::PumpUntil([&] { return comm.sent.size() >= count; }, 10000);
  }

  // A print log that lives as long as the workers: a job whose connection went is thrown away by
  // its worker after the connection, and perhaps the test, has ended.
  GatedLog& NewLog() { return logs.emplace_back(); }

  clienttest::FakeClient client;
  // Declared before the workers, which wait for every worker as they go.
  std::list<GatedLog> logs;
  CDocumentWorkers workers{4};
  CClientContext env;
  double now = 1000.0;
};

}  // namespace

// Each packet is written on the worker's thread while the engine's thread goes on; the packet's
// acknowledgement waits for its write, and the job ends on the worker after its last block.
TEST_F(ProtoDocumentTest, PacketsAreWrittenOffTheEngineThreadAndAnsweredInOrder) {
  workers.SetMaxOpen(1);
  GatedLog& log = NewLog();
  auto comm = Connect(log);
  comm->Feed(Header(7));
  ASSERT_EQ(comm->Take(), Ack({1}));

  log.Shut();
  comm->Feed(Packet(1, "first "));
  ASSERT_TRUE(log.WaitForBlockedWrite());
  // The engine is not held up: its receive returned, nothing is answered yet, receiving waits.
  platform::MessageLoop::ForCurrentThread().PumpPending();
  EXPECT_EQ(comm->sent, "");
  EXPECT_TRUE(comm->paused);
  log.Open();
  ASSERT_TRUE(AwaitSent(*comm, 1));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_FALSE(comm->paused);

  comm->Feed(Packet(0, "last"));
  ASSERT_TRUE(AwaitSent(*comm, 1));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(comm->GetProto()->GetState(), CProto::GOTDATA);
  ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
  log.Read([&] {
    EXPECT_EQ(log.data, "first last");
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(log.aborts, 0);
    EXPECT_FALSE(log.ranOnCaller);
    return 0;
  });
  EXPECT_TRUE(NextJobGetsASlot(log));
}

// While the print system takes a block, the packets after the first are answered as soon as their
// block is queued, up to CProto::kBlocksAhead blocks; the next one waits for room, the last one for
// the whole document. A write that fails meanwhile is answered with 0 at once and the job is
// thrown away. The blocks' job memory is given back either way.
TEST_F(ProtoDocumentTest, PacketsStreamWhileEarlierBlocksAreWritten) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a queued write fails" : "every write succeeds");
    CJobMemoryBudget budget;
    env.memoryBudget = &budget;
    GatedLog& log = NewLog();
    auto comm = Connect(log);
    FeedJob(*comm, Packet(1, "0 "));
    ASSERT_TRUE(AwaitSent(*comm, 2));
    EXPECT_EQ(comm->Take(), Ack({1, 1}));

    log.Shut();
    const int ahead = static_cast<int>(CProto::kBlocksAhead);
    std::string expected = "0 ";
    for (int i = 1; i <= ahead; ++i) {
      comm->Feed(Packet(static_cast<WORD>(i + 1), std::to_string(i) + " "));
      expected += std::to_string(i) + " ";
      EXPECT_EQ(comm->Take(), Ack({1})) << "packet " << i;
      EXPECT_FALSE(comm->paused);
    }
    ASSERT_TRUE(log.WaitForBlockedWrite());
    comm->Feed(Packet(static_cast<WORD>(ahead + 2), "waits "));
    platform::MessageLoop::ForCurrentThread().PumpPending();
    EXPECT_EQ(comm->sent, "");
    EXPECT_TRUE(comm->paused);
    EXPECT_GT(budget.GetHeld(), 0u);

    if (fails) {
      log.Read([&] { return log.failWrite = 63; });
      log.Open();
      ASSERT_TRUE(AwaitSent(*comm, 1));
      EXPECT_EQ(comm->Take(), Ack({0}));
      EXPECT_TRUE(comm->GetProto()->IsFinished());
    } else {
      log.Open();
      ASSERT_TRUE(AwaitSent(*comm, 1));
      EXPECT_EQ(comm->Take(), Ack({1}));
      EXPECT_FALSE(comm->paused);
      log.Shut();
      comm->Feed(Packet(0, "end"));
      platform::MessageLoop::ForCurrentThread().PumpPending();
      EXPECT_EQ(comm->sent, "");
      log.Open();
      ASSERT_TRUE(AwaitSent(*comm, 1));
      EXPECT_EQ(comm->Take(), Ack({1}));
      EXPECT_EQ(comm->GetProto()->GetState(), CProto::GOTDATA);
    }
    ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
    platform::MessageLoop::ForCurrentThread().PumpPending();
    log.Read([&] {
      EXPECT_EQ(log.closes, fails ? 0 : 1);
      EXPECT_EQ(log.aborts, fails ? 1 : 0);
      if (!fails) {
        EXPECT_EQ(log.data, expected + "waits end");
      }
      return 0;
    });
    comm.reset();
    EXPECT_EQ(budget.GetHeld(), 0u);
    env.memoryBudget = nullptr;
  }
}

// A failed open or write is answered with 0 once the worker reports it; the connection ends and
// the job's document is thrown away, never ended.
TEST_F(ProtoDocumentTest, FailedStepIsAnsweredWithZeroAndEndsTheConnection) {
  struct Case {
    const char* name;
    int failOpen;
    int failWrite;
    int aborts;
  };
  const Case cases[] = {{"open fails", -1, 0, 0}, {"write fails", 0, 63, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedLog& log = NewLog();
    log.failOpen = c.failOpen;
    log.failWrite = c.failWrite;
    auto comm = Connect(log);
    FeedJob(*comm, Packet(1, "data"));
    ASSERT_TRUE(AwaitSent(*comm, 2));
    EXPECT_EQ(comm->Take(), Ack({1, 0}));
    EXPECT_TRUE(comm->GetProto()->IsFinished());
    ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
    log.Read([&] {
      EXPECT_EQ(log.closes, 0);
      EXPECT_EQ(log.aborts, c.aborts);
      return 0;
    });
  }
}

// The connection's engine goes (the client stops) while its worker still writes a block. A job
// that has not come whole is thrown away once the write returns, and the engine's line says that
// the connection ended. A job whose last block is with the worker has come whole: the worker ends
// it and writes its line, "printed"; only when the stop's deadline passes before its last block
// is written is it thrown away, and its line says so. Either way the slot is free again.
TEST_F(ProtoDocumentTest, EngineGoneWhileItsBlockIsWrittenEndsTheJobAsFarAsItCame) {
  struct Case {
    const char* name;
    std::vector<Bytes> answered;  // packets answered before the gate shuts
    std::vector<Bytes> held;      // packets that come while it is shut
    bool stopAfterwards;          // the workers' stop, with a deadline that passes first
    int closes;
    int aborts;
    const char* line;
  };
  const Case cases[] = {
      {"a block before the job's last", {}, {Packet(1, "first block")}, false, 0, 1,
       ", 11 bytes: the connection ended before the job's end\n"},
      {"the job's last block", {}, {Packet(0, "whole job in one packet")}, false, 1, 0, ", 23 bytes: printed\n"},
      {"its last block queued behind one held past the stop's deadline",
       {Packet(1, "first ")},
       {Packet(2, "middle "), Packet(0, "last")},
       true, 0, 1, ", 17 bytes: not printed: the client stopped first\n"},
  };
  workers.SetMaxOpen(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job before has given its slot back.
    ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
    GatedLog& log = NewLog();
    auto comm = Connect(log);
    comm->Feed(Header(7));
    for (const Bytes& packet : c.answered) comm->Feed(packet);
    ASSERT_TRUE(AwaitSent(*comm, 1 + c.answered.size()));
    log.Shut();
    for (const Bytes& packet : c.held) comm->Feed(packet);
    ASSERT_TRUE(log.WaitForBlockedWrite());
    testing::internal::CaptureStderr();
    comm->GetProto()->OnConnClose();
    comm->DestroyProto();
    if (c.stopAfterwards) {
      EXPECT_FALSE(workers.StopAll(std::chrono::milliseconds(200)));
    }
    log.Open();
    ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
    platform::MessageLoop::ForCurrentThread().PumpPending();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    log.Read([&] {
      EXPECT_EQ(log.closes, c.closes);
      EXPECT_EQ(log.aborts, c.aborts);
      return 0;
    });
    if (!c.stopAfterwards) {
      EXPECT_TRUE(NextJobGetsASlot(log));
    }
  }
}

// The peer's end, or a failed connection, while the worker writes the job's last block: all of the
// job has come, so the connection stays until the job has ended, printed and answered, and its
// line says so.
TEST_F(ProtoDocumentTest, EndWhileTheLastBlockIsWrittenWaitsForTheJob) {
  GatedLog& log = NewLog();
  auto comm = Connect(log);
  FeedJob(*comm, Packet(1, "first "));
  ASSERT_TRUE(AwaitSent(*comm, 2));
  EXPECT_EQ(comm->Take(), Ack({1, 1}));
  log.Shut();
  comm->Feed(Packet(0, "last"));
  ASSERT_TRUE(log.WaitForBlockedWrite());
  testing::internal::CaptureStderr();
  comm->GetProto()->OnConnClose();
  EXPECT_FALSE(comm->GetProto()->IsFinished());
  log.Open();
  const bool finished = looptest::PumpUntil([&] { return comm->GetProto()->IsFinished(); }, 10000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_NE(err.find(" bytes: printed\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("the connection ended"), std::string::npos) << err;
  ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
  log.Read([&] {
    EXPECT_EQ(log.data, "first last");
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(log.aborts, 0);
    return 0;
  });
}

// Beyond the bound a job's first packet is answered with 2 and the job waits, without taking
// data; once an earlier job's document is closed it goes on and is printed whole.
TEST_F(ProtoDocumentTest, JobBeyondTheBoundWaitsForASlotAndIsPrinted) {
  workers.SetMaxOpen(2);
  GatedLog& log = NewLog();
  log.Shut();
  std::vector<std::unique_ptr<FakeComm>> comms;
  for (int i = 0; i < 3; ++i) {
    comms.push_back(Connect(log));
    FeedJob(*comms.back(), Packet(1, "job" + std::to_string(i) + " "));
  }
  ASSERT_TRUE(AwaitSent(*comms[2], 2));
  EXPECT_EQ(comms[2]->Take(), Ack({1, 2}));
  EXPECT_TRUE(comms[2]->paused);
  log.Open();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(AwaitSent(*comms[i], 2));
    EXPECT_EQ(comms[i]->Take(), Ack({1, 1}));
    comms[i]->Feed(Packet(0, "end"));
    ASSERT_TRUE(AwaitSent(*comms[i], 1));
    EXPECT_EQ(comms[i]->Take(), Ack({1}));
  }
  // The waiting job got a slot and its first packet has been written meanwhile.
  ASSERT_TRUE(AwaitSent(*comms[2], 1));
  EXPECT_EQ(comms[2]->Take(), Ack({1}));
  comms[2]->Feed(Packet(0, "end"));
  ASSERT_TRUE(AwaitSent(*comms[2], 1));
  EXPECT_EQ(comms[2]->Take(), Ack({1}));
  ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
  log.Read([&] {
    EXPECT_EQ(log.closes, 3);
    EXPECT_EQ(log.data.size(), std::string("job0 endjob1 endjob2 end").size());
    EXPECT_NE(log.data.find("job2 end"), std::string::npos);
    return 0;
  });
}

// A job that holds an open document and then falls silent for "ConnIdleTimeout" is cancelled,
// so that its slot goes to the jobs that wait.
TEST_F(ProtoDocumentTest, SilentJobGivesItsSlotUpAfterTheIdleTimeOut) {
  workers.SetMaxOpen(1);
  GatedLog& log = NewLog();
  auto silent = Connect(log);
  FeedJob(*silent, Packet(1, "stalls"));
  ASSERT_TRUE(AwaitSent(*silent, 2));
  auto waiting = Connect(log);
  FeedJob(*waiting, Packet(1, "waited "));
  ASSERT_TRUE(AwaitSent(*waiting, 2));
  EXPECT_EQ(waiting->Take(), Ack({1, 2}));

  now += 59000;
  silent->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(silent->Take(), Ack({1, 1}));
  now += 1000;
  silent->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(silent->Take(), Ack({0}));
  EXPECT_TRUE(silent->GetProto()->IsFinished());
  ASSERT_TRUE(AwaitSent(*waiting, 1));
  EXPECT_EQ(waiting->Take(), Ack({1}));
  // The job that waited counts its silence from its answer on, not from its first packet.
  waiting->GetProto()->OnKeepAliveTick();
  EXPECT_EQ(waiting->Take(), "");
  waiting->Feed(Packet(0, "end"));
  ASSERT_TRUE(AwaitSent(*waiting, 1));
  EXPECT_EQ(waiting->Take(), Ack({1}));
  ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
  log.Read([&] {
    EXPECT_EQ(log.aborts, 1);
    EXPECT_EQ(log.closes, 1);
    return 0;
  });
}

// A job that holds a document must make progress, not only stay in touch: one that sends an
// empty packet every 20 seconds loses its slot to the job that waits once a "ConnIdleTimeout" has
// passed; one that sends a few KiB of data in that time keeps it.
TEST_F(ProtoDocumentTest, TricklingJobGivesItsSlotUp) {
  workers.SetMaxOpen(1);
  std::mt19937 rng(3);
  Bytes noise(1500, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const struct {
    const char* what;
    Bytes payload;  // of each of the packets sent every 20 s
    bool keeps;
  } cases[] = {{"empty packets", "", false}, {"data", noise, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatedLog& log = NewLog();
    auto holder = Connect(log);
    FeedJob(*holder, Packet(1, "first "));
    ASSERT_TRUE(AwaitSent(*holder, 2));
    EXPECT_EQ(holder->Take(), Ack({1, 1}));
    auto waiting = Connect(log);
    FeedJob(*waiting, Packet(1, "waited "));
    ASSERT_TRUE(AwaitSent(*waiting, 2));
    EXPECT_EQ(waiting->Take(), Ack({1, 2}));

    for (int i = 0; i < 3; ++i) {
      now += 20000;
      holder->Feed(Packet(2, c.payload));
      ASSERT_TRUE(AwaitSent(*holder, 1));
      EXPECT_EQ(holder->Take(), Ack({1}));
      holder->GetProto()->OnKeepAliveTick();
    }
    EXPECT_EQ(holder->Take(), c.keeps ? "" : Ack({0}));
    EXPECT_EQ(holder->GetProto()->IsFinished(), !c.keeps);
    if (c.keeps) {
      holder->Feed(Packet(0, "end"));
      ASSERT_TRUE(AwaitSent(*holder, 1));
      EXPECT_EQ(holder->Take(), Ack({1}));
    }
    // Either way the waiting job gets the slot and is printed.
    ASSERT_TRUE(AwaitSent(*waiting, 1));
    EXPECT_EQ(waiting->Take(), Ack({1}));
    waiting->Feed(Packet(0, "end"));
    ASSERT_TRUE(AwaitSent(*waiting, 1));
    EXPECT_EQ(waiting->Take(), Ack({1}));
    ASSERT_TRUE(looptest::PumpUntil([&] { return workers.GetRunningCount() == 0; }, 10000));
    log.Read([&] {
      EXPECT_EQ(log.closes, c.keeps ? 2 : 1);
      EXPECT_EQ(log.aborts, c.keeps ? 0 : 1);
      return 0;
    });
  }
}

// A stop while a worker is held up: the wait ends at its deadline; the worker throws its job away
// once its write returns, and a job still waiting for a slot is dropped.
TEST_F(ProtoDocumentTest, StopThrowsOpenDocumentsAwayAndWaitsUpToItsDeadline) {
  workers.SetMaxOpen(1);
  GatedLog& log = NewLog();
  log.Shut();
  auto busy = Connect(log);
  FeedJob(*busy, Packet(1, "held"));
  ASSERT_TRUE(log.WaitForBlockedWrite());
  auto waiting = Connect(log);
  FeedJob(*waiting, Packet(1, "waits"));
  EXPECT_EQ(waiting->Take(), Ack({1, 2}));

  EXPECT_FALSE(workers.StopAll(std::chrono::milliseconds(200)));
  log.Open();
  EXPECT_TRUE(workers.StopAll(std::chrono::seconds(10)));
  platform::MessageLoop::ForCurrentThread().PumpPending();
  log.Read([&] {
    EXPECT_EQ(log.aborts, 1);
    EXPECT_EQ(log.closes, 0);
    EXPECT_EQ(log.opens, 1);
    return 0;
  });
  // Nothing is answered once stopped; the connections end with the service.
  EXPECT_EQ(busy->Take(), Ack({1}));
}
