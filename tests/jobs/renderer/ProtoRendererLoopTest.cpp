// EMF jobs end to end: the renderer stand-in posts its notifications from its own thread to the
// job record's window, and the window routes them to the connection that holds the job.
#include <gtest/gtest.h>

#include <random>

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
