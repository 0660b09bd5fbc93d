// The job's user: looked up when "TryImpersonification" is on, and the CUPS job's requesting
// user in every case.
#include "jobs/output/UserImpersonation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrinterObj.h"
#include "platform/print/CupsSpooler.h"
#include "support/JobsTestSupport.h"
#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using namespace jobstest;

class UserImpersonationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO)); }
  // The module's lines logged since the last call.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    const std::vector<std::string> texts = log.Texts();
    for (size_t i = seen; i < texts.size(); ++i) {
      if (texts[i].find("KerberosS4U") != std::string::npos) lines.push_back(texts[i]);
    }
    seen = texts.size();
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
  size_t seen = 0;
};

// The lookup's outcome is logged, and what is done in either case: the name becomes the print
// job's requesting user while the client keeps its identity. Nothing claims an impersonation.
TEST_F(UserImpersonationTest, NamesAreLookedUpAsGivenAndWhatIsDoneIsLogged) {
  struct Case {
    std::string name;
    bool found;
    const char* line;
  };
  const Case cases[] = {
      {"nobody", true, "account 'nobody' found"},
      {"qv-no-such-user", false, "no account 'qv-no-such-user' on this system"},
      {"nobody@EXAMPLE.ORG", false, "no account 'nobody@EXAMPLE.ORG'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CUserImpersonation().Impersonate(c.name), c.found ? TRUE : FALSE);
    const std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, c.line));
    EXPECT_TRUE(Has(lines, "user '" + c.name +
                               "' becomes the requesting user of the job at the print system; the client keeps "
                               "its own identity"));
    EXPECT_FALSE(Has(lines, "impersonated"));
    EXPECT_FALSE(Has(lines, "RevertToSelf"));
  }
}

TEST_F(UserImpersonationTest, CupsJobBelongsToTheHeadersUserWhateverTheSwitch) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Imp_Raw"));
  FakeLookup lookup;
  lookup.printers = {{5, "Imp_Raw"}};
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  struct Case {
    BOOL on;
    std::string user;
    bool lookedUp;
  };
  const Case cases[] = {{FALSE, "nobody", false}, {TRUE, "nobody", true}, {TRUE, "qv-no-such-user", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + (c.on ? " on" : " off"));
    CPrinterObj obj(lookup.Context(spooler, queue));
    obj.SetTryImpersonation(c.on);
    ASSERT_EQ(obj.OpenPrintStream(5, c.user.c_str(), "Owned", 0), 0);
    const std::string data = "owner test";
    ASSERT_EQ(obj.WritePrintStream(B(data), U(data), TRUE, TRUE), 0);
    obj.ClosePrintStream();
    auto job = cups->GetJob(cups->LastJobId("Imp_Raw"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->user, c.user);
    EXPECT_EQ(!NewLines().empty(), c.lookedUp);
  }
}

}  // namespace
