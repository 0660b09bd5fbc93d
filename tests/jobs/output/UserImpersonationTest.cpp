// Whose a job is at the print system: with "TryImpersonification" on and a user name whose account
// exists, the user's (its requesting user); otherwise the client's own account. What is done is
// logged, the return to the client's own identity included.
#include "jobs/output/UserImpersonation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrinterObj.h"
#include "platform/print/CupsSpooler.h"
#include "platform/system/UserAccount.h"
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
  static long Count(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
  size_t seen = 0;
};

// A user is impersonated only when the account exists (the name as given); the return to the
// client's own identity is logged once, where the caller reverts or else where the scope ends.
TEST_F(UserImpersonationTest, OnlyAnExistingAccountIsImpersonatedAndItsRevertIsLogged) {
  struct Case {
    std::string name;
    BOOL impersonated;
    const char* line;
    bool revertByCaller;
  };
  const Case cases[] = {
      {"nobody", TRUE, "account 'nobody' found", true},
      {"nobody", TRUE, "account 'nobody' found", false},
      {"qv-no-such-user", FALSE, "no account 'qv-no-such-user' on this system", true},
      {"nobody@EXAMPLE.ORG", FALSE, "no account 'nobody@EXAMPLE.ORG'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.revertByCaller ? ", reverted by the caller" : ", reverted by the scope"));
    std::vector<std::string> lines;
    {
      CUserImpersonation impersonation;
      EXPECT_EQ(impersonation.Impersonate(c.name), c.impersonated);
      lines = NewLines();
      EXPECT_EQ(Count(lines, c.line), 1);
      EXPECT_EQ(Count(lines, "user successfully impersonated"), c.impersonated ? 1 : 0);
      EXPECT_EQ(Count(lines, "could not impersonate user"), c.impersonated ? 0 : 1);
      EXPECT_EQ(Count(lines, "RevertToSelf"), 0);
      if (c.revertByCaller) impersonation.RevertImpersonation();
    }
    EXPECT_EQ(Count(NewLines(), "RevertToSelf successful."), c.impersonated ? 1 : 0);
  }
}

// Through the private print system: a spooler job and a PDF file's job follow the switch alike.
TEST_F(UserImpersonationTest, SwitchDecidesWhoseTheCupsJobIs) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  PrivateTmpDir();
  ASSERT_TRUE(cups->AddPrinter("Imp_Raw"));
  std::string own;
  int error = 0;
  ASSERT_TRUE(platform::CurrentUserName(own, error)) << error;
  ASSERT_NE(own, "nobody");
  FakeLookup lookup;
  lookup.printers = {{5, "Imp_Raw"}};
  lookup.appPrinter = true;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  struct Case {
    BOOL on;
    std::string user;
    std::string owner;
  };
  const Case cases[] = {
      {FALSE, "nobody", own},
      {TRUE, "nobody", "nobody"},
      {TRUE, "qv-no-such-user", own},
      {TRUE, "", own},
  };
  for (const std::string data : {"a spooler job", "%PDF-1.4\na file job\n%%EOF\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(data + ", user '" + c.user + (c.on ? "', on" : "', off"));
      const int before = cups->LastJobId("Imp_Raw");
      CPrinterObj obj(lookup.Context(spooler, queue));
      obj.SetTryImpersonation(c.on);
      ASSERT_EQ(obj.OpenPrintStream(5, c.user.c_str(), "Owned", 0), 0);
      ASSERT_EQ(obj.WritePrintStream(B(data), U(data), TRUE, TRUE), 0);
      obj.ClosePrintStream();
      queue.OnFilePrintTimer();
      queue.WaitForFilePrint();
      const int id = cups->LastJobId("Imp_Raw");
      ASSERT_GT(id, before);
      EXPECT_EQ(cups->ReadCapture("Imp_Raw", id), data);
      const std::optional<qvtest::PrivateCups::Job> job = cups->GetJob(id);
      ASSERT_TRUE(job);
      EXPECT_EQ(job->user, c.owner);
      const std::vector<std::string> lines = NewLines();
      EXPECT_EQ(Count(lines, "RevertToSelf successful."), c.owner == "nobody" ? 1 : 0);
      EXPECT_EQ(Count(lines, "could not impersonate user"), c.on && !c.user.empty() && c.owner != "nobody" ? 1 : 0);
    }
  }
}

}  // namespace
