// EMF jobs end to end: the renderer stand-in posts its notifications from its own thread to the
// job record's window, and the window routes them to the connection that holds the job; the
// printer of a job for the default printer is read off the loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "jobs/output/PrintSystemReads.h"
#include "support/RendererTestSupport.h"

using namespace prototest;

namespace {

class ProtoRendererLoopTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override {
    env.events = &window.events;
    env.mainWindow = window.GetSafeHwnd();
  }
  void TearDown() override { comm.reset(); }

  RendererDir dir;
  NotifyWindow window;
  CQVViewHandler renderer;
};

}  // namespace

TEST_F(ProtoRendererLoopTest, BothRendererPaths) {
  std::mt19937 rng(11);
  Bytes payload(30000, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  const Bytes stream = "EMF01" + EmfRecord(2, DevMode(QvpdTrailer(0x10))) + Bytes(1, '\0') + payload;
  const std::vector<Bytes> packets = {stream.substr(0, 300), stream.substr(300, 12000),
                                      stream.substr(12300)};
  struct Case {
    const char* what;
    std::vector<const char*> switches;
    Bytes answers;
    bool printed;
  };
  const Case cases[] = {
      {"synchronous", {}, Ack({1, 1, 1}), true},
      {"asynchronous", {"QV_RENDERER_ASYNC"}, Ack({1, 1, 1}), true},
      {"asynchronous, write fails", {"QV_RENDERER_ASYNC", "QV_RENDERER_FAIL_WRITE"}, Ack({0}),
       false},
      {"asynchronous, print fails", {"QV_RENDERER_ASYNC", "QV_RENDERER_FAIL_PRINT"},
       Ack({1, 1, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : c.switches) setenv(name, "1", 1);
    JobInfoFields fields;
    fields.document = "Drawing";
    ASSERT_EQ(StartEmfJob(*this, renderer, fields), Ack({1, 1}));
    EXPECT_EQ(SendInLockstep(*comm, packets, packets.size()), c.answers);
    const std::vector<QVEMFJOB> jobs = dir.Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(dir.Job(jobs.back(), "data"), c.printed ? Bytes(1, '\0') + payload : "<missing>");
    EXPECT_EQ(dir.Job(jobs.back(), "info").substr(0, 10), "mode=0x205");
    EXPECT_EQ(proto()->GetRendererJob(), 0);
    // Whatever the renderer still posts is not answered again.
    EXPECT_EQ(AnswersAfterPumping(*comm, 1, 100), "");
    const std::string calls = dir.Job(jobs.back(), "calls");
    size_t ends = 0;
    for (size_t at = calls.find("end\n"); at != std::string::npos; at = calls.find("end\n", at + 1))
      ++ends;
    EXPECT_EQ(ends, c.printed || c.answers.size() == 3 ? 1u : 0u) << calls;
    EXPECT_EQ(calls.substr(calls.size() - 6), "close\n");
    comm.reset();
    renderer.Unload();
    for (const char* name : c.switches) unsetenv(name);
  }
}

namespace {

// A configuration whose current printer is the print system's default printer, from a print
// system that answers only once it is opened (or after ten seconds).
class SlowDefaultPrinter : public clienttest::FakeClient {
 public:
  std::string GetCurrentPrinterName() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    readers.push_back(std::this_thread::get_id());
    m_opened.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });
    return current;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_opened.notify_all();
  }
  std::vector<std::thread::id> Readers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return readers;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_opened;
  bool m_open = false;
  std::vector<std::thread::id> readers;
};

}  // namespace

// A job header for the default printer: its printer is read off the loop, other connections are
// served meanwhile, and the header is answered, the renderer's job named after that printer, once
// the print system has answered. A connection that goes first gets nothing.
TEST_F(ProtoRendererLoopTest, DefaultPrinterOfAJobHeaderIsReadOffTheLoop) {
  SlowDefaultPrinter config;
  config.current = "Site Default";
  CPrintSystemReads reads("job printer");
  env.config = &config;
  env.printSystemReads = &reads;
  ASSERT_TRUE(renderer.Load(CQVViewHandler::kLibraryName));
  env.renderer = &renderer;
  JobInfoFields fields;
  fields.flags = JOB_EMF;
  fields.document = "Drawing";

  Connect();
  comm->Feed(Header(13, 2, "-1"));
  comm->Feed(JobInfo(fields));
  EXPECT_EQ(comm->Take(), Ack({1}));  // the command's answer; the job header waits
  auto waiting = std::move(comm);
  Connect();
  comm->Feed(Header(8));
  EXPECT_EQ(comm->Take(), Ack({1}) + Bytes("\x00\x00\x01\x00", 4));
  comm = std::move(waiting);
  config.Open();
  EXPECT_EQ(AnswersAfterPumping(*comm, 1), Ack({1}));
  ASSERT_EQ(config.Readers().size(), 1u);
  EXPECT_NE(config.Readers()[0], std::this_thread::get_id());
  const Bytes stream = "EMF01" + EmfRecord(2, DevMode(QvpdTrailer(0x10))) + Bytes(1, '\0') + Bytes(100, 'e');
  EXPECT_EQ(SendInLockstep(*comm, {stream}, 1), Ack({1}));
  ASSERT_FALSE(dir.Jobs().empty());
  EXPECT_NE(dir.Job(dir.Jobs().back(), "info").find("printer=Site Default\n"), std::string::npos)
      << dir.Job(dir.Jobs().back(), "info");

  // Gone before its printer came: nothing is sent, nothing touches the deleted connection.
  Connect();
  comm->Feed(Header(13, 2, "-1"));
  comm->Feed(JobInfo(fields));
  comm->Take();
  comm->DestroyProto();
  EXPECT_TRUE(reads.Stop(std::chrono::seconds(10)));
  platform::MessageLoop::ForCurrentThread().PumpPending();
  EXPECT_EQ(comm->Take(), "");
  renderer.Unload();
}
