// The hidden window between the renderer and the connections: the renderer stand-in posts its
// notifications to the window, which hands them to the connection whose job they name, or, for a
// job whose connection has gone, ends the job in the binding. Stops by the user (1: printing
// stopped, 18: the view closed) close a job exactly once.
#include <gtest/gtest.h>

#include <memory>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "support/RendererTestSupport.h"

using namespace prototest;

namespace {

class QuorWndRendererTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override {
    core.SetMainWindow(&window);
    env.events = &core.GetEvents();
    env.mainWindow = window.GetSafeHwnd();
  }
  void TearDown() override {
    comm.reset();
    core.GetRenderer().Unload();
    core.SetMainWindow(nullptr);
  }

  // An asynchronous EMF job for printer 3 with `flags` whose one packet has been answered (its data
  // written and its end-of-data write made); its renderer job.
  QVEMFJOB CompleteJob(WORD flags) {
    setenv("QV_RENDERER_ASYNC", "1", 1);
    EXPECT_TRUE(core.LoadQVView(CQVViewHandler::kLibraryName));
    env.renderer = &core.GetRenderer();
    Connect();
    comm->Feed(Header(13));
    JobInfoFields fields;
    fields.document = "Plan";
    fields.flags = static_cast<WORD>(JOB_EMF | flags);
    comm->Feed(JobInfo(fields));
    EXPECT_EQ(comm->Take(), Ack({1, 1}));
    comm->Feed(Packet(0, "EMF01" + EmfRecord(2, DevMode("")) + Bytes(1, '\0') + Bytes(3000, 'p')));
    return proto()->GetRendererJob();
  }
  // The renderer reports `code` for `job` to the window, and the window's loop runs (the
  // window's own re-posted notification included).
  void Notify(UINT code, QVEMFJOB job) {
    QvPostMessage(&window, WM_RENDERER_NOTIFY, code, static_cast<LPARAM>(job));
    for (int i = 0; i < 3; ++i) platform::MessageLoop::ForCurrentThread().PumpPending();
  }

  RendererDir dir;
  CQvnclntAppImp core;
  CQuorWnd window{core};
};

}  // namespace

// A complete job whose connection has gone before the renderer reported its end stays with the
// binding; the user's stop (1) or closed view (18) then ends it, once: the notification the window
// re-posts (4 after 1, 2 after 18) does not close it again. So for a job that waits for its
// printout and for one that does not (its end-of-data write still under way).
TEST_F(QuorWndRendererTest, StopOfAJobWhoseConnectionHasGoneClosesItOnce) {
  struct Case {
    WORD flags;
    UINT code;
    const char* calls;
  };
  for (const Case& c : {Case{JOB_WAIT_PRINTED, RENDERER_NOTIFY_STOP, "open\nwrite 3001\nend\nclose\n"},
                        Case{JOB_WAIT_PRINTED, RENDERER_NOTIFY_VIEW_CLOSED, "open\nwrite 3001\nend\ncloseview\nclose\n"},
                        Case{0, RENDERER_NOTIFY_VIEW_CLOSED, "open\nwrite 3001\nend\ncloseview\nclose\n"}}) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.code);
    setenv("QV_RENDERER_SILENT", "1", 1);
    const QVEMFJOB job = CompleteJob(c.flags);
    ASSERT_NE(job, 0);
    // The renderer reports the data written; the end-of-data write follows, and its end (or the
    // printout) is awaited.
    Notify(RENDERER_NOTIFY_WRITE_DONE, job);
    EXPECT_EQ(comm->Take(), "");
    EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3001\nend\n");
    comm.reset();
    EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3001\nend\n");  // the connection's end closes nothing

    Notify(c.code, job);
    EXPECT_EQ(dir.Job(job, "calls"), c.calls);
    // A later report of the same handle (the renderer may give it to a new job) closes nothing.
    Notify(RENDERER_NOTIFY_STOP, job);
    EXPECT_EQ(dir.Job(job, "calls"), c.calls);
    unsetenv("QV_RENDERER_SILENT");
  }
}
