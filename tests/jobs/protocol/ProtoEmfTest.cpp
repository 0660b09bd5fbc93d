// EMF jobs through the renderer stand-in: the stream parser, the renderer paths, notifications
// and the keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/log/DebugLog.h"
#include "foundation/modules/ClientBuild.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "support/LogCaptureTestSupport.h"
#include "support/RendererTestSupport.h"
#include "support/TempRegistryTestSupport.h"

using namespace prototest;

namespace {

class ProtoEmfTest : public ::testing::Test, public ProtoHarness {
 protected:
  void TearDown() override { comm.reset(); }

  // Binds the stand-in with the switches set so far.
  void LoadRenderer() {
    ASSERT_TRUE(renderer.Load(CQVViewHandler::kLibraryName));
    env.renderer = &renderer;
  }

  // Command 13 with an EMF job header for printer 3.
  void StartJob(WORD flags = JOB_EMF, const std::string& printer = "3", const std::string& user = "anna") {
    Connect();
    comm->Feed(Header(13, 2, printer));
    JobInfoFields fields;
    fields.flags = flags;
    fields.user = user;
    fields.document = "Plan";
    comm->Feed(JobInfo(fields));
    ASSERT_EQ(comm->Take(), Ack({1, 1}));
  }

  // Sends the packets (the last with sequence number 0) and returns the answers.
  Bytes SendPackets(const std::vector<Bytes>& packets) {
    for (size_t i = 0; i < packets.size(); ++i) {
      comm->Feed(Packet(i + 1 == packets.size() ? 0 : static_cast<unsigned>(i + 1), packets[i]));
    }
    return comm->Take();
  }

  static Bytes Payload(size_t n) {
    std::mt19937 rng(7);
    Bytes out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0x3F);
    return out;
  }

  RendererDir dir;
  CQVViewHandler renderer;
};

const Bytes kPrefix = "EMF01";

}  // namespace

TEST_F(ProtoEmfTest, EmfJobArrivesByteExactSynchronously) {
  LoadRenderer();
  StartJob();
  const Bytes payload = Payload(40000);
  const Bytes stream = kPrefix + EmfRecord(2, DevMode(QvpdTrailer(0x18))) +
                       EmfRecord(1, "skipped record") + Bytes(1, '\0') + payload;
  // Cuts: inside the DEVMODE, inside the length field of the skipped record, inside the data.
  const size_t devModeEnd = 5 + 5 + 236;
  const std::vector<Bytes> packets = {stream.substr(0, 100), stream.substr(100, devModeEnd + 3 - 100),
                                      stream.substr(devModeEnd + 3, 30),
                                      stream.substr(devModeEnd + 33, 20000),
                                      stream.substr(devModeEnd + 20033)};
  EXPECT_EQ(SendPackets(packets), Ack({1, 1, 1, 1, 1}));
  const std::vector<QVEMFJOB> jobs = dir.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(dir.Job(jobs[0], "data"), Bytes(1, '\0') + payload);
  EXPECT_EQ(dir.Job(jobs[0], "info"),
            "mode=0x305\nprinter=Laser\ndocument=Plan\nuser=anna\nuserset=1\nowner=\ndevmode=220\n");
  // The job was closed right after the last packet, with exactly one end-of-data write.
  const std::string calls = dir.Job(jobs[0], "calls");
  EXPECT_EQ(calls.substr(calls.size() - 10), "end\nclose\n");
  EXPECT_EQ(calls.find("end"), calls.rfind("end"));
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
}

// With "TryImpersonification" the job's user is impersonated around the open when the account
// exists: the renderer is told that the job is the user's, and only then. It gets the header's
// name in every case.
TEST_F(ProtoEmfTest, RendererJobIsOpenedInTheUsersName) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  LoadRenderer();
  struct Case {
    BOOL on;
    std::string user;
    std::string owner;
  };
  const Case cases[] = {{FALSE, "nobody", ""}, {TRUE, "nobody", "nobody"}, {TRUE, "anna", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + (c.on ? " on" : " off"));
    client.tryImpersonation = c.on;
    const size_t before = log.Texts().size();
    StartJob(JOB_EMF, "3", c.user);
    EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "data"}), Ack({1}));
    const std::vector<QVEMFJOB> jobs = dir.Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_NE(dir.Job(jobs.back(), "info").find("user=" + c.user + "\nuserset=1\nowner=" + c.owner + "\n"),
              std::string::npos)
        << dir.Job(jobs.back(), "info");
    const std::vector<std::string> texts = log.Texts();
    const auto logged = [&](const char* text) {
      return std::count_if(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end(),
                           [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    EXPECT_EQ(logged("user successfully impersonated"), c.owner.empty() ? 0 : 1);
    EXPECT_EQ(logged("RevertToSelf successful."), c.owner.empty() ? 0 : 1);
    EXPECT_EQ(logged("could not impersonate user"), c.on && c.owner.empty() ? 1 : 0);
  }
}

TEST_F(ProtoEmfTest, StreamParserCases) {
  LoadRenderer();
  const Bytes data = Bytes(1, '\0') + "PAGE";
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    Bytes answers;
    std::string mode;  // empty: no renderer job
    Bytes rendererData;
  };
  const Case cases[] = {
      {"no trailer signature", {kPrefix + EmfRecord(2, DevMode("")) + data}, Ack({1}), "0x5", data},
      {"trailer bit 3 only", {kPrefix + EmfRecord(2, DevMode(QvpdTrailer(0x08))) + data},
       Ack({1}), "0x105", data},
      {"trailer beyond the record",
       {kPrefix + EmfRecord(2, DevMode(QvpdTrailer(0x18)).substr(0, 230)) + data}, Ack({1}), "0x5",
       data},
      {"a second DEVMODE replaces the first",
       {kPrefix + EmfRecord(2, DevMode(QvpdTrailer(0x18))) + EmfRecord(2, DevMode("")) + data},
       Ack({1}), "0x5", data},
      {"first packet of five bytes", {kPrefix, EmfRecord(7, "x") + data}, Ack({1, 1}), "0x5", data},
      {"empty last packet", {kPrefix + data, ""}, Ack({1, 1}), "0x5", data},
      {"record id 200", {kPrefix + EmfRecord(200, "abc") + data}, Ack({0}), "", ""},
      {"record id 128 split", {kPrefix + "\x80", Le32(9) + "abcd" + data}, Ack({1, 0}), "", ""},
      {"record length 4", {kPrefix + "\x01" + Le32(4) + data}, Ack({0}), "", ""},
      {"record length 0", {kPrefix + "\x02" + Le32(0) + data}, Ack({0}), "", ""},
      {"record length far too large", {kPrefix + "\x01" + Le32(0xFFFFFFF0u) + data}, Ack({0}), "",
       ""},
      {"DEVMODE record too large", {kPrefix + "\x02" + Le32(0x30000) + data}, Ack({0}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = dir.Jobs().size();
    StartJob();
    EXPECT_EQ(SendPackets(c.packets), c.answers);
    const std::vector<QVEMFJOB> jobs = dir.Jobs();
    if (c.mode.empty()) {
      EXPECT_EQ(jobs.size(), before);
      continue;
    }
    ASSERT_EQ(jobs.size(), before + 1);
    EXPECT_EQ(dir.Job(jobs.back(), "info").substr(0, 5 + c.mode.size()), "mode=" + c.mode);
    EXPECT_EQ(dir.Job(jobs.back(), "data"), c.rendererData);
  }
}

TEST_F(ProtoEmfTest, DevModeThatDoesNotHoldItselfIsNotPassedOn) {
  LoadRenderer();
  const Bytes data = Bytes(1, '\0') + "PAGE";
  const struct {
    const char* what;
    Bytes devMode;
  } cases[] = {
      {"shorter than its fixed fields", "tiny"},
      {"shorter than dmSize + dmDriverExtra", DevMode(QvpdTrailer(0x18)).substr(0, 230)},
      {"dmSize below the fixed fields", Bytes(68, '\0') + Le16(40) + Le16(0) + Bytes(8, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartJob();
    EXPECT_EQ(SendPackets({kPrefix + EmfRecord(2, c.devMode) + data}), Ack({1}));
    const std::vector<QVEMFJOB> jobs = dir.Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(dir.Job(jobs.back(), "info"),
              "mode=0x5\nprinter=Laser\ndocument=Plan\nuser=anna\nuserset=1\nowner=\ndevmode=0\n");
    EXPECT_EQ(dir.Job(jobs.back(), "data"), data);
  }
}

TEST_F(ProtoEmfTest, RendererFailuresSynchronously) {
  struct Case {
    const char* what;
    const char* variable;
    Bytes answers;
    std::string calls;
  };
  const Case cases[] = {
      {"write fails", "QV_RENDERER_FAIL_WRITE", Ack({0}), "open\nwrite 5\nclose\n"},
      {"print fails", "QV_RENDERER_FAIL_PRINT", Ack({1, 0}), "open\nwrite 5\nwrite 3\nend\nclose\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv(c.variable, "1", 1);
    LoadRenderer();
    StartJob();
    EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "PAGE", "END"}), c.answers);
    EXPECT_TRUE(proto()->IsFinished());
    const std::vector<QVEMFJOB> jobs = dir.Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(dir.Job(jobs.back(), "calls"), c.calls);
    EXPECT_EQ(dir.Job(jobs.back(), "data"), "<missing>");  // nothing half printed
    unsetenv(c.variable);
  }
}

TEST_F(ProtoEmfTest, JobsThatCannotReachTheRenderer) {
  // No renderer bound.
  StartJob();
  EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "PAGE"}), Ack({0}));
  // A printer ID the printer list does not know.
  LoadRenderer();
  StartJob(JOB_EMF, "42");
  EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "PAGE"}), Ack({0}));
  EXPECT_TRUE(dir.Jobs().empty());
  // The default printer (-1) needs no lookup; the job record names the current printer.
  StartJob(JOB_EMF, "-1");
  EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "PAGE"}), Ack({1}));
  ASSERT_EQ(dir.Jobs().size(), 1u);
  EXPECT_NE(dir.Job(dir.Jobs()[0], "info").find("printer=Current\n"), std::string::npos);
}

TEST_F(ProtoEmfTest, BindingOfTheLibrary) {
  CQVViewHandler handler;
  EXPECT_FALSE(handler.Load(""));
  EXPECT_FALSE(handler.Load("/usr/lib/libQVView.so"));  // only the program's own directory
  EXPECT_FALSE(handler.Load("libQVViewIncomplete.so"));  // lacks a required function
  EXPECT_FALSE(handler.IsLoaded());
  EXPECT_EQ(handler.QVEMFOpenJob, nullptr);

  struct Case {
    const char* version;
    bool async;
    bool extended;
    bool accepts17;
  };
  const Case cases[] = {
      {"1", false, false, false}, {"2", true, false, false}, {"3", true, false, true},
      {"4", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    setenv("QV_RENDERER_VERSION", c.version, 1);
    ASSERT_TRUE(handler.Load(CQVViewHandler::kLibraryName));
    EXPECT_EQ(handler.QVEMFWriteDataAsync != nullptr, c.async);
    EXPECT_EQ(handler.QVEMFIsJobActive != nullptr, c.async);
    EXPECT_EQ(handler.HasExtendedInterface() != 0, c.extended);
    env.renderer = &handler;
    Connect();
    comm->Feed(Header(13));
    comm->Feed(JobInfo({0x11}));
    EXPECT_EQ(comm->Take(), c.accepts17 ? Ack({1, 1}) : Ack({1, 3}));
    comm.reset();
  }
  handler.Unload();
  EXPECT_FALSE(handler.IsLoaded());
}

TEST_F(ProtoEmfTest, AsynchronousAcknowledgementsFollowNotifications) {
  // The stand-in stays silent; the notifications are delivered here by hand.
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  for (UINT final : {RENDERER_NOTIFY_PRINTED, RENDERER_NOTIFY_PRINT_FAILED}) {
    SCOPED_TRACE(final);
    StartJob();
    comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
    EXPECT_EQ(comm->Take(), "");  // the renderer has not finished the write
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
    EXPECT_EQ(comm->Take(), Ack({1}));
    comm->Feed(Packet(0, "P2"));
    EXPECT_EQ(comm->Take(), "");
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);  // data write
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);  // end-of-data write
    EXPECT_EQ(comm->Take(), "");  // the printout is awaited
    const QVEMFJOB job = proto()->GetRendererJob();
    ASSERT_NE(job, 0);
    proto()->OnRendererNotification(final);
    EXPECT_EQ(comm->Take(), Ack({final == RENDERER_NOTIFY_PRINTED ? 1 : 0}));
    EXPECT_EQ(proto()->GetRendererJob(), 0);
    EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nwrite 2\nend\nclose\n");
    // Late notifications do nothing.
    proto()->OnRendererNotification(RENDERER_NOTIFY_PRINTED);
    EXPECT_EQ(comm->Take(), "");
  }
}

TEST_F(ProtoEmfTest, FailedWriteKeepsTheJobFailed) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  StartJob();
  comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_FAILED);
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  // The server goes on: the rest of the stream never opens a new renderer job.
  comm->Feed(Packet(2, "P2"));
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(dir.Jobs().size(), 1u);
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(ProtoEmfTest, KeepAliveWhileTheRendererIsBusy) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  StartJob();
  comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
  const double start = now;
  struct Step {
    double at;
    Bytes sent;
  };
  const Step steps[] = {{59999, ""}, {60000, Ack({2})}, {100000, ""}, {120000, Ack({2})}};
  for (const Step& s : steps) {
    now = start + s.at;
    proto()->OnKeepAliveTick();
    EXPECT_EQ(comm->Take(), s.sent) << s.at;
  }
  // The renderer reports the job inactive: byte 0, the job is closed, no byte 2 follows.
  setenv("QV_RENDERER_INACTIVE", "1", 1);
  const QVEMFJOB job = proto()->GetRendererJob();
  now = start + 180000;
  proto()->OnKeepAliveTick();
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nclose\n");
  // The server goes on within "ConnIdleTimeout": no byte 2 has come meanwhile, and its next
  // packet is answered with 0.
  now = start + 239000;
  proto()->OnKeepAliveTick();
  EXPECT_EQ(comm->Take(), "");
  comm->Feed(Packet(0, "P2"));
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(dir.Jobs().size(), 1u);
}

TEST_F(ProtoEmfTest, UserStopAnswersTheNextPacketWithFour) {
  LoadRenderer();
  StartJob();
  EXPECT_EQ(SendPackets({kPrefix + Bytes(1, '\0') + "P1", "P2"}).substr(0, 1), Ack({1}));
  StartJob();
  comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
  EXPECT_EQ(comm->Take(), Ack({1}));
  const QVEMFJOB job = proto()->GetRendererJob();
  proto()->OnRendererStopPrint(RENDERER_NOTIFY_STOP);
  comm->Feed(Packet(0, "P2"));
  EXPECT_EQ(comm->Take(), Ack({4}));
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  EXPECT_EQ(dir.Job(job, "data"), "<missing>");
  EXPECT_TRUE(proto()->IsFinished());
}

// A stop while a write is outstanding, whose write the renderer then fails: the next packet is
// answered with 4 (the user's stop), not 0, and opens no renderer job of its own.
TEST_F(ProtoEmfTest, UserStopDuringAnAsynchronousWriteAnswersFour) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  StartJob();
  comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
  EXPECT_EQ(comm->Take(), "");
  proto()->OnRendererStopPrint(RENDERER_NOTIFY_STOP);
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_FAILED);
  EXPECT_EQ(comm->Take(), Ack({0}));
  comm->Feed(Packet(2, "P2"));
  EXPECT_EQ(comm->Take(), Ack({4}));
  EXPECT_EQ(dir.Jobs().size(), 1u);
  EXPECT_TRUE(proto()->IsFinished());
}

// A job whose last packet and end-of-data write were accepted stays with the renderer when its
// connection goes before the printout is reported: it is closed (never discarded) once the
// renderer reports its end.
TEST_F(ProtoEmfTest, CompleteAsynchronousJobOutlivesItsConnection) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  StartJob(JOB_EMF | JOB_WAIT_PRINTED);
  comm->Feed(Packet(0, kPrefix + Bytes(1, '\0') + "P1"));
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);  // the end-of-data write follows
  const QVEMFJOB job = proto()->GetRendererJob();
  ASSERT_NE(job, 0);
  proto()->OnConnClose();
  comm.reset();
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nend\n");
  EXPECT_TRUE(renderer.OnJobNotification(job, RENDERER_NOTIFY_WRITE_DONE));
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nend\n");  // the printout is still awaited
  EXPECT_TRUE(renderer.OnJobNotification(job, RENDERER_NOTIFY_PRINTED));
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nend\nclose\n");
  EXPECT_FALSE(renderer.OnJobNotification(job, RENDERER_NOTIFY_PRINTED));
}

// In the per-user builds the client does not wait for the printout of a job whose DEVMODE leaves
// that to the server: its last packet is answered when its data write is done, and the
// end-of-data write's report still counts. The block's memory comes back, and a closed view
// closes the job.
TEST_F(ProtoEmfTest, JobNotWaitedForCountsTheEndOfDataWrite) {
  SetClientBuild(ClientBuild::Desktop);
  struct RestoreBuild {
    ~RestoreBuild() { SetClientBuild(ClientBuild::Service); }
  } restore;
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  CJobMemoryBudget budget;
  env.memoryBudget = &budget;
  StartJob();
  comm->Feed(Packet(0, kPrefix + EmfRecord(2, DevMode(QvpdTrailer(0x01))) + Bytes(1, '\0') + "P1"));
  const QVEMFJOB job = proto()->GetRendererJob();
  ASSERT_NE(job, 0);
  EXPECT_GT(budget.GetHeld(), 0u);
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);  // the data write
  EXPECT_EQ(comm->Take(), Ack({1}));
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);  // the end-of-data write
  EXPECT_EQ(budget.GetHeld(), 0u);
  proto()->OnRendererStopPrint(RENDERER_NOTIFY_VIEW_CLOSED);
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nend\nclose\n");
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoEmfTest, DestroyedConnectionClosesItsRendererJob) {
  LoadRenderer();
  StartJob();
  comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
  const QVEMFJOB job = proto()->GetRendererJob();
  ASSERT_NE(job, 0);
  proto()->OnConnClose();
  comm.reset();
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nclose\n");
  EXPECT_EQ(dir.Job(job, "data"), "<missing>");
  EXPECT_EQ(dir.Job(job, "part"), "<missing>");
}

TEST_F(ProtoEmfTest, ViewClosedWhileThePrintoutIsAwaited) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  StartJob();
  comm->Feed(Packet(0, kPrefix + Bytes(1, '\0') + "P1"));
  const QVEMFJOB job = proto()->GetRendererJob();
  // A stop while writes are outstanding only marks the job.
  proto()->OnRendererStopPrint(RENDERER_NOTIFY_VIEW_CLOSED);
  EXPECT_EQ(proto()->GetRendererJob(), job);
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
  proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
  EXPECT_EQ(comm->Take(), "");
  // Data complete, nothing outstanding: the job is closed at once and the server answered.
  proto()->OnRendererStopPrint(RENDERER_NOTIFY_VIEW_CLOSED);
  EXPECT_EQ(proto()->GetRendererJob(), 0);
  EXPECT_EQ(comm->Take(), Ack({4}));
  EXPECT_TRUE(proto()->IsFinished());
  EXPECT_EQ(dir.Job(job, "calls"), "open\nwrite 3\nend\nclose\n");
}

// Each renderer job ends with one line that says how it ended, written when the server gets its
// answer: after the printout, after a failed printout, after the user's stop.
TEST_F(ProtoEmfTest, RendererJobsEndWithTheirLine) {
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  LoadRenderer();
  struct Case {
    UINT final;  // the notification after the end-of-data write; 0: the user stops instead
    const char* result;
  };
  for (const Case& c : {Case{RENDERER_NOTIFY_PRINTED, "printed"}, Case{RENDERER_NOTIFY_PRINT_FAILED, "failed"},
                        Case{0, "stopped by the user"}}) {
    SCOPED_TRACE(c.result);
    StartJob(JOB_EMF | JOB_WAIT_PRINTED);
    testing::internal::CaptureStderr();
    comm->Feed(Packet(1, kPrefix + Bytes(1, '\0') + "P1"));
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
    comm->Feed(Packet(0, "P2"));
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
    proto()->OnRendererNotification(RENDERER_NOTIFY_WRITE_DONE);
    const bool lineBeforeTheAnswer = testing::internal::GetCapturedStderr().find("Job from") != std::string::npos;
    EXPECT_FALSE(lineBeforeTheAnswer);
    testing::internal::CaptureStderr();
    if (c.final != 0)
      proto()->OnRendererNotification(c.final);
    else
      proto()->OnRendererStopPrint(RENDERER_NOTIFY_VIEW_CLOSED);
    comm.reset();  // the connection goes: no second line
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(": printer ID 3 \"Laser\", CUPS job by the renderer, 10 bytes: ") + c.result + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Job from", err.find("Job from") + 1), std::string::npos) << err;
  }
}
