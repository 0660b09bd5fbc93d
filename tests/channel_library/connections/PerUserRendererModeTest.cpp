// The renderer's open mode of an EMF job in the per-user builds (the library and the desktop
// program): the client waits for the printout unless the DEVMODE's trailer leaves that to the
// server, and never for a job of the preview printer.
#include <gtest/gtest.h>

#include "foundation/modules/ClientBuild.h"
#include "support/RendererTestSupport.h"

using namespace prototest;

namespace {

class PerUserRendererModeTest : public ::testing::Test, public ProtoHarness {
 protected:
  void TearDown() override {
    comm.reset();
    SetClientBuild(ClientBuild::Service);
  }

  RendererDir dir;
  CQVViewHandler renderer;
};

TEST_F(PerUserRendererModeTest, OpenModeTable) {
  ASSERT_TRUE(renderer.Load(CQVViewHandler::kLibraryName));
  env.renderer = &renderer;
  const struct {
    const char* what;
    WORD flags;      // of the job header
    long trailer;    // -1: none
    int preview;     // the preview printer's ID
    const char* mode;
    bool waits;      // JOB_WAIT_PRINTED afterwards
  } cases[] = {
      {"no trailer", JOB_EMF, -1, 0, "mode=0x1\n", true},
      {"trailer 0", JOB_EMF, 0x00, 0, "mode=0x1\n", true},
      {"trailer bit 1", JOB_EMF, 0x02, 0, "mode=0x3\n", true},
      {"trailer bits 3 and 4", JOB_EMF, 0x18, 0, "mode=0x301\n", true},
      {"server waits", JOB_EMF, 0x01, 0, "mode=0x0\n", false},
      {"server waits, flag set", JOB_EMF | JOB_WAIT_PRINTED, 0x01, 0, "mode=0x1\n", true},
      {"preview printer", JOB_EMF, 0x02, 3, "mode=0x0\n", false},
      {"other printer is the preview", JOB_EMF, 0x02, 7, "mode=0x3\n", true},
  };
  for (const ClientBuild build : {ClientBuild::InProcess, ClientBuild::Desktop}) {
    SetClientBuild(build);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(build == ClientBuild::Desktop ? "desktop: " : "library: ") + c.what);
      client.previewPrinter = c.preview;
      const std::size_t before = dir.Jobs().size();
      Connect();
      comm->Feed(Header(13, 2, "3"));
      JobInfoFields fields;
      fields.flags = c.flags;
      comm->Feed(JobInfo(fields));
      ASSERT_EQ(comm->Take(), Ack({1, 1}));
      const Bytes devMode =
          c.trailer < 0 ? DevMode("") : DevMode(QvpdTrailer(static_cast<DWORD>(c.trailer)));
      comm->Feed(Packet(1, "EMF01" + EmfRecord(2, devMode) + Bytes(1, '\0') + "page"));
      const std::vector<QVEMFJOB> jobs = dir.Jobs();
      ASSERT_EQ(jobs.size(), before + 1);
      EXPECT_EQ(dir.Job(jobs.back(), "info").substr(0, std::string(c.mode).size()), c.mode);
      EXPECT_EQ((proto()->GetJobFlags() & JOB_WAIT_PRINTED) != 0, c.waits);
    }
  }
}

}  // namespace
