// The protocol engine with the real print output over an in-memory spooler.
#include <gtest/gtest.h>

#include "support/JobsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "jobs/output/FilePrintQueue.h"

namespace {

// Jobs go through a file print queue into an in-memory spooler, so each test reads the spooled
// documents back with their printer, title, user and final state.
class ProtoPrinterObjTest : public ::testing::Test, public prototest::ProtoHarness {
 protected:
  void SetUp() override {
    jobstest::PrivateTmpDir();
    // The engine's own print output over its context.
    client.printers = {{1, "Fake_A"}};
    env.spooler = &spooler;
    env.filePrintQueue = &queue;
    env.createPrintOutput = nullptr;
  }
  // The harness base is destroyed after the spooler and queue, so the connection is dropped here
  // first, while both still exist.
  void TearDown() override { comm.reset(); }

  jobstest::FakeSpooler spooler;
  CFilePrintQueue queue;
};

}  // namespace

using prototest::Ack;
using prototest::Header;
using prototest::Packet;

TEST_F(ProtoPrinterObjTest, RawJobReachesTheSpoolerWhole) {
  Connect();
  comm->Feed(Header(13, 2, "1"));
  prototest::JobInfoFields fields;
  fields.user = "anna";
  fields.document = "Plan";
  comm->Feed(prototest::JobInfo(fields));
  const std::string parts[] = {std::string(3000, 'a'), "\x1b%-12345X", std::string(70000, 'z')};
  // Only the last packet carries 0 first. The five acks are for the header, the job info and the
  // three packets.
  for (size_t i = 0; i < 3; ++i) comm->Feed(Packet(i == 2 ? 0 : 1, parts[i]));
  EXPECT_EQ(comm->Take(), Ack({1, 1, 1, 1, 1}));
  ASSERT_EQ(spooler.documents.size(), 1u);
  const jobstest::FakeDocumentRecord& d = spooler.documents[0];
  // The spooled data is the three parts joined in order, so nothing is lost at packet boundaries.
  EXPECT_EQ(d.data, parts[0] + parts[1] + parts[2]);
  EXPECT_EQ(d.printer, "Fake_A");
  EXPECT_EQ(d.title, "Plan");
  EXPECT_EQ(d.user, "");  // the client's own job: "TryImpersonification" is off
  EXPECT_EQ(d.state, jobstest::FakeDocumentRecord::Finished);
}

TEST_F(ProtoPrinterObjTest, BrokenOffJobIsCancelled) {
  prototest::Bytes corrupt = Packet(0, "tail");
  // Altering one byte of the final packet keeps "tail" out of the document.
  corrupt[12] ^= 0x33;
  for (const prototest::Bytes& last : {prototest::Bytes(), corrupt}) {
    spooler.documents.clear();
    Connect();
    comm->Feed(Header(7, 2, "1"));
    comm->Feed(Packet(1, "head"));
    if (!last.empty()) comm->Feed(last);
    // The close is reported while the job is still open. Both passes leave only "head", marked
    // cancelled.
    proto()->OnConnClose();
    comm.reset();
    ASSERT_EQ(spooler.documents.size(), 1u);
    EXPECT_EQ(spooler.documents[0].data, "head");
    EXPECT_EQ(spooler.documents[0].state, jobstest::FakeDocumentRecord::Cancelled);
  }
}
