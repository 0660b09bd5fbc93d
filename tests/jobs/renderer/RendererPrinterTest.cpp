// EMF jobs through the renderer stand-in to a real printer queue: without an output directory the
// stand-in sends each printed job's renderer data to the job's printer through the spooler.
#include <gtest/gtest.h>

#include <random>

#include "support/RendererTestSupport.h"
#include "support/PrivateCupsTestSupport.h"

using namespace prototest;

namespace {

class RendererPrinterTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override {
    unsetenv("QV_RENDERER_OUTPUT_DIR");
    env.events = &window.events;
    env.mainWindow = window.GetSafeHwnd();
  }
  void TearDown() override {
    comm.reset();
    renderer.Unload();
  }

  NotifyWindow window;
  CQVViewHandler renderer;
};

}  // namespace

TEST_F(RendererPrinterTest, PrintedJobsReachThePrinterAndNothingElseDoes) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Standin_Sync"));
  ASSERT_TRUE(cups->AddPrinter("Standin_Async"));
  ASSERT_TRUE(cups->AddPrinter("Standin_Untouched"));

  // More than the stand-in's copy buffer, so that the document goes out in several pieces.
  std::mt19937 rng(5);
  Bytes payload(150000, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  const Bytes rendererData = Bytes(1, '\0') + payload;
  const Bytes stream = "EMF01" + EmfRecord(2, DevMode(QvpdTrailer(0x10))) + rendererData;
  const std::vector<Bytes> packets = {stream.substr(0, 300), stream.substr(300, 70000),
                                      stream.substr(70300)};

  struct Case {
    const char* what;
    const char* printer;
    std::vector<const char*> switches;
    size_t packetsSent;  // fewer than all: the connection breaks off
    Bytes answers;
    bool printed;
  };
  const Case cases[] = {
      {"synchronous", "Standin_Sync", {}, 3, Ack({1, 1, 1}), true},
      {"asynchronous", "Standin_Async", {"QV_RENDERER_ASYNC"}, 3, Ack({1, 1, 1}), true},
      {"synchronous, unknown printer", "Standin_Unknown", {}, 3, Ack({1, 1, 0}), false},
      {"asynchronous, unknown printer", "Standin_Unknown", {"QV_RENDERER_ASYNC"}, 3,
       Ack({1, 1, 0}), false},
      {"asynchronous, print fails", "Standin_Untouched",
       {"QV_RENDERER_ASYNC", "QV_RENDERER_FAIL_PRINT"}, 3, Ack({1, 1, 0}), false},
      {"synchronous, write fails", "Standin_Untouched", {"QV_RENDERER_FAIL_WRITE"}, 3, Ack({0}),
       false},
      {"synchronous, connection breaks off", "Standin_Untouched", {}, 2, Ack({1, 1}), false},
      {"asynchronous, connection breaks off", "Standin_Untouched", {"QV_RENDERER_ASYNC"}, 2,
       Ack({1, 1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : c.switches) setenv(name, "1", 1);
    client.printers = {{3, c.printer}};
    const int before = cups->LastJobId(c.printer);
    JobInfoFields fields;
    fields.v2 = true;
    fields.user = fields.utf8User = "anna";
    fields.document = "Plan";
    fields.utf8Document = "Grundriß Ä";
    ASSERT_EQ(StartEmfJob(*this, renderer, fields), Ack({1, 1}));
    EXPECT_EQ(SendInLockstep(*comm, packets, c.packetsSent), c.answers);
    comm.reset();
    renderer.Unload();  // waits for the stand-in's thread: every document it sent is sent
    for (const char* name : c.switches) unsetenv(name);

    const int id = cups->LastJobId(c.printer);
    if (!c.printed) {
      EXPECT_EQ(id, before);  // no document, not even a cancelled one
      continue;
    }
    ASSERT_GT(id, before);
    EXPECT_EQ(cups->ReadCapture(c.printer, id), rendererData);
    const std::optional<qvtest::PrivateCups::Job> job = cups->GetJob(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED);
    EXPECT_EQ(job->title, "Grundriß Ä");
    EXPECT_EQ(job->user, cupsUser());  // the client's own: "TryImpersonification" is off
    EXPECT_EQ(job->format, "application/vnd.cups-raw");
  }
}

// With "TryImpersonification" on, the job whose user the client impersonated at its open is that
// user's at the print system; the renderer prints it long after the open, on a thread of its own.
TEST_F(RendererPrinterTest, ImpersonatedUsersJobIsTheirsAtThePrinter) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Standin_Owner"));
  client.printers = {{3, "Standin_Owner"}};
  client.tryImpersonation = TRUE;
  const Bytes rendererData = Bytes(1, '\0') + "owned page";
  JobInfoFields fields;
  fields.user = "nobody";
  fields.document = "Owned";
  ASSERT_EQ(StartEmfJob(*this, renderer, fields), Ack({1, 1}));
  EXPECT_EQ(SendInLockstep(*comm, {"EMF01" + rendererData}, 1), Ack({1}));
  comm.reset();
  renderer.Unload();
  const int id = cups->LastJobId("Standin_Owner");
  ASSERT_GT(id, 0);
  EXPECT_EQ(cups->ReadCapture("Standin_Owner", id), rendererData);
  EXPECT_EQ(cups->GetJob(id)->user, "nobody");
}
