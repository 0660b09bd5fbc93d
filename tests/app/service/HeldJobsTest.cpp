// The held jobs a killed service leaves: the real program on the private print system, killed
// with SIGKILL in the middle of a job and started again, cancels its own held job and leaves the
// held jobs of another program, of another client kind and of a second service that still runs.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/print/CupsSpooler.h"
#include "support/HeldJobTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrinter = qvtest::kHeldJobPrinter;
using qvtest::JobAttribute;

// A job held for good on the printer, as another program makes one: with `mark` in the client's
// job attribute when not empty. Its id, 0 on failure.
int CreateHeldJob(const std::string& owner, const std::string& mark) {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  const std::string uri = std::string("ipp://localhost/printers/") + kPrinter;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, owner.c_str());
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  if (!mark.empty())
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, platform::CupsSpooler::kJobMarkAttribute, nullptr, mark.c_str());
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/printers/");
  ipp_attribute_t* attr = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  const int id = attr ? ippGetInteger(attr, 0) : 0;
  ippDelete(response);
  return id;
}

class HeldJobsTest : public qvtest::HeldJobTest<qvtest::ServiceTest> {
 protected:
  void TearDown() override {
    if (second > 0) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    HeldJobTest::TearDown();
  }

  pid_t second = -1;
};

}  // namespace

TEST_F(HeldJobsTest, KilledServiceCancelsItsOwnHeldJobAtNextStartAndNoOtherHeldJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter(kPrinter));
  ASSERT_TRUE(cups->SetDefault(kPrinter));

  // A second service on a port of its own, with a job of its own half sent: a run that still runs.
  const unsigned firstPort = port;
  port = looptest::FreeLoopbackPort();
  SetValue("Port", "REG_DWORD", std::to_string(port));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  second = service;
  const unsigned secondPort = port;
  port = firstPort;
  SetValue("Port", "REG_DWORD", std::to_string(port));
  const fs::path secondLog = dir / "second.txt";
  fs::rename(log, secondLog);
  const int runningJob = StartJobHalfway(*cups, secondPort, "Running");
  ASSERT_GT(runningJob, 0);

  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const pid_t killed = service;
  const int leftJob = StartJobHalfway(*cups, port, "Quarterly");
  ASSERT_GT(leftJob, 0);
  const std::optional<qvtest::PrivateCups::Job> held = cups->GetJob(leftJob);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, IPP_JSTATE_HELD);
  // The mark names the program and the run; it is no part of the job's name, and the scheduler
  // shows it to other users too (who do not see the job's name or owner).
  EXPECT_EQ(held->title, "Quarterly");
  EXPECT_EQ(held->user, cupsUser());  // the service's own: "TryImpersonification" is off
  const std::string mark = JobAttribute(leftJob, platform::CupsSpooler::kJobMarkAttribute, "somebody");
  EXPECT_EQ(mark.rfind("qvn32svc " + std::to_string(killed) + " ", 0), 0u) << mark;
  EXPECT_EQ(JobAttribute(leftJob, "job-originating-user-name", "somebody"), "");
  EXPECT_EQ(JobAttribute(runningJob, platform::CupsSpooler::kJobMarkAttribute).rfind(
                "qvn32svc " + std::to_string(second) + " ", 0),
            0u);

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  const int status = WaitForExit(killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  service = -1;
  EXPECT_EQ(cups->GetJob(leftJob)->state, IPP_JSTATE_HELD);

  // Held jobs of another program: one without the mark, and one of the desktop program's run that
  // ended (the killed service's run under the other program's name).
  const int foreignJob = CreateHeldJob("carol", "");
  const int desktopJob = CreateHeldJob("carol", "qvnclnt32" + mark.substr(mark.find(' ')));
  ASSERT_GT(foreignJob, 0);
  ASSERT_GT(desktopJob, 0);
  jobs.insert(jobs.end(), {foreignJob, desktopJob});

  fs::resize_file(log, 0);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::vector<std::string> line =
      WaitForLine(R"(qvn32svc: Cancelled held CUPS job ([0-9]+) on Held_Capture left by an earlier run \(pid ([0-9]+)\))");
  ASSERT_FALSE(line.empty()) << output;
  EXPECT_EQ(line[1], std::to_string(leftJob));
  EXPECT_EQ(line[2], std::to_string(killed));
  EXPECT_EQ(cups->WaitForJob(leftJob), IPP_JSTATE_CANCELED);
  EXPECT_FALSE(cups->ReadCapture(kPrinter, leftJob));
  for (const int job : {runningJob, foreignJob, desktopJob}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(cups->GetJob(job)->state, IPP_JSTATE_HELD);
  }

  // The running service's job is its own still: it prints whole once its server sends the rest.
  const int fd = connections.front();
  const std::string rest = prototest::Packet(0, " and the rest");
  send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(qvtest::ReadByte(fd), 1);
  EXPECT_EQ(cups->ReadCapture(kPrinter, runningJob), std::string("the first half of Running and the rest"));
  EXPECT_EQ(StopService(), 0);
}
