// A job's connection to the running service program on the private print system, with the test
// as the print server (inside TLS with an OpenSSL server session over the socket): key updates of
// both kinds in the middle of a job and after a spool upload, the server's end right behind a
// job's last packet, jobs while the print system answers slowly, a job whose creation it does not
// answer in time, a stop while it takes a job slowly, and one protocol engine for each connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/print/SchedulerDeadline.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/SchedulerStandInTestSupport.h"
#include "support/ServerEndTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"
#include "support/TlsTestSupport.h"

using qvtest::Bytes;
using qvtest::JobData;
using qvtest::JobLine;
using qvtest::ServerEnd;

namespace {

class JobConnectionTest : public qvtest::ServerEndTest<qvtest::ServiceTest> {
 protected:
  // The service with the private print system's printer `printer` as its default, and a client
  // certificate for TLS.
  void StartWithPrinter(qvtest::PrivateCups& cups, const std::string& printer) {
    ASSERT_NO_FATAL_FAILURE(PrepareJobs(cups, printer));
    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  }
  // A stand-in in front of the private print system (its socket named after `name`), through which
  // the service started from now on reaches the scheduler; nullptr when it could not listen.
  qvtest::SchedulerStandIn* PutStandInFront(qvtest::PrivateCups& cups, const std::string& name) {
    schedulerStandIn = std::make_unique<qvtest::SchedulerStandIn>(
        cups.Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + "-" + name + ".sock");
    if (!schedulerStandIn->Listening()) return nullptr;
    if (!savedScheduler) savedScheduler = std::getenv("CUPS_SERVER");
    setenv("CUPS_SERVER", schedulerStandIn->Socket().c_str(), 1);
    return schedulerStandIn.get();
  }
  void TearDown() override {
    qvtest::ServerEndTest<qvtest::ServiceTest>::TearDown();
    if (savedScheduler) setenv("CUPS_SERVER", savedScheduler->c_str(), 1);
  }

  std::unique_ptr<qvtest::SchedulerStandIn> schedulerStandIn;
  std::optional<std::string> savedScheduler;
};

}  // namespace

// Key updates of both kinds, alone, in front of a packet and behind the last one in the same
// send, leave the job as it was; so do both after the spool file of command 1 has been
// acknowledged, before the server's end.
TEST_F(JobConnectionTest, KeyUpdatesInTheMiddleOfAJobAndAfterASpoolUpload) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  StartWithPrinter(*cups, "KeyUpdate_Capture");

  const Bytes raw = JobData(150000, 7);
  {
    ServerEnd server(port);
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(server.StartTls(certs));
    ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 7, 0, 0)));
    ASSERT_EQ(server.ReadAck(), 1);
    const std::vector<Bytes> packets = qvtest::JobPackets(raw, 30000);
    ASSERT_EQ(packets.size(), 5u);
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      // The session's messages go on the wire in the order they are made.
      Bytes wire;
      const auto bothKinds = [&] {
        wire += server.Tls().KeyUpdate(true);
        wire += server.Tls().KeyUpdate(false);
      };
      if (i == 1) {
        ASSERT_TRUE(server.KeyUpdate(true));
      } else if (i == 2) {
        ASSERT_TRUE(server.KeyUpdate(false));
      } else if (i == 3) {
        bothKinds();
      }
      wire += server.Wire(packets[i]);
      if (i == 4) bothKinds();
      ASSERT_TRUE(server.Write(wire));
      ASSERT_EQ(server.ReadAck(), 1);
    }
    ASSERT_TRUE(server.Write(server.Tls().Close()));
  }

  const Bytes spooled = JobData(50000, 11);
  // A spool upload's line counts its archive as it arrived.
  std::size_t archived = 0;
  {
    ServerEnd server(port);
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(server.StartTls(certs));
    const Bytes zip = Zip(spooled);
    archived = zip.size();
    ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 1, static_cast<uint32_t>(zip.size()), 0)));
    ASSERT_EQ(server.ReadAck(), 1);
    ASSERT_TRUE(server.Send(zip));
    ASSERT_EQ(server.ReadAck(), 1);
    ASSERT_TRUE(server.KeyUpdate(true));
    ASSERT_TRUE(server.KeyUpdate(false));
    // The spool file is printed at the server's end.
    ASSERT_TRUE(server.Write(server.Tls().Close()));
  }

  const std::vector<JobLine> jobs = qvtest::WaitForJobLines(log, *cups, "KeyUpdate_Capture", 2);
  ASSERT_EQ(jobs.size(), 2u) << qvtest::ReadWholeFile(log);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].line);
    EXPECT_EQ(jobs[i].result, "printed");
    EXPECT_NE(jobs[i].line.find(", " + std::to_string(i == 0 ? 150000 : archived) + " bytes: "), std::string::npos);
    EXPECT_TRUE(jobs[i].printed == (i == 0 ? raw : spooled)) << jobs[i].printed.size() << " bytes printed";
  }
}

// The server's end right behind a job's last packet, however it comes (TLS's close_notify in the
// same send as the packet, the end of the TCP stream right after it, or both; the server waiting
// for the last acknowledgement or not): the job prints, each time, and its line says so. So do
// jobs that came whole right before the service was stopped (SIGTERM) and print while it stops;
// a server that still waits for the last acknowledgement then gets it (1), plain and inside TLS:
// its connection stays until the print system has the job.
TEST_F(JobConnectionTest, EndRightBehindTheLastPacketPrintsTheJobEveryTime) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  StartWithPrinter(*cups, "End_Capture");
  using qvtest::ServerEnding;
  struct Case {
    const char* name;
    bool tls;
    ServerEnding ending;
  };
  const Case cases[] = {
      {"plain, end of the stream", false, ServerEnding::kShutDown},
      {"plain, socket closed", false, ServerEnding::kClose},
      {"close_notify", true, ServerEnding::kNone},
      {"close_notify and the end of the stream", true, ServerEnding::kShutDown},
      {"close_notify and socket closed", true, ServerEnding::kClose},
  };
  constexpr int kRounds = 3;
  const Bytes data = JobData(90000, 3);
  const std::vector<Bytes> packets = qvtest::JobPackets(data, 30000);
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      // A server that still reads gets the last packet's answer.
      EXPECT_EQ(qvtest::SendJobEndingBehindItsLastPacket(port, c.tls ? &certs : nullptr, packets, c.ending),
                c.ending == ServerEnding::kClose ? 0 : 1);
    }
  }

  qvtest::ExpectEveryJobPrinted(log, *cups, "End_Capture", std::size(cases) * kRounds, data);

  std::filesystem::resize_file(log, 0);
  const Bytes whole = JobData(120000, 9);
  EXPECT_EQ(StopRightBehindWholeJobs(*cups, whole), 0) << qvtest::ReadWholeFile(log);
  qvtest::ExpectEveryJobPrinted(log, *cups, "End_Capture", kWholeJobsAtTheStop, whole);
}

// Two jobs come whole right before the service is stopped, while only one document may be open
// at the print system, and both servers wait for the last acknowledgement: the first prints while
// the service stops and its server gets 1; the second, still waiting for a document of its own,
// is not printed, its line says why, and its server sees the connection end without a 1.
TEST_F(JobConnectionTest, WholeJobThatWaitsForADocumentWhenTheServiceStopsSaysItWasNotPrinted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  SetValue("MaxOpenDocuments", "REG_DWORD", "1");
  StartWithPrinter(*cups, "Waiting_Capture");
  const Bytes data = JobData(200000, 13);
  std::vector<int> answers;
  EXPECT_EQ(SendWholeJobsThenStop(*cups, {{false, true}, {false, true}}, data, answers), 0)
      << qvtest::ReadWholeFile(log);
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0] == 0 || answers[0] == -2) << answers[0];
  EXPECT_EQ(answers[1], 1);
  const std::vector<JobLine> jobs = qvtest::WaitForJobLines(log, *cups, "Waiting_Capture", 2);
  ASSERT_EQ(jobs.size(), 2u) << qvtest::ReadWholeFile(log);
  const qvtest::TextPattern printed(R"("Waiting_Capture", CUPS job [0-9]+, 200000 bytes: printed$)");
  const qvtest::TextPattern notPrinted(
      R"(printer ID -1 \(not opened\), no CUPS job, 200000 bytes: not printed: the client stopped first$)");
  int printedLines = 0, notPrintedLines = 0;
  for (const JobLine& job : jobs) {
    SCOPED_TRACE(job.line);
    if (!printed.Search(job.line).empty()) {
      ++printedLines;
      EXPECT_TRUE(job.printed == data) << job.printed.size() << " bytes printed";
    } else if (!notPrinted.Search(job.line).empty()) {
      ++notPrintedLines;
    }
  }
  EXPECT_EQ(printedLines, 1) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(notPrintedLines, 1) << qvtest::ReadWholeFile(log);
}

// Each accepted connection has one protocol engine, created when it is accepted and destroyed
// with it: no other engine is made and thrown away.
TEST_F(JobConnectionTest, EachAcceptedConnectionHasOneEngine) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Query("revision"), 0) << qvtest::ReadWholeFile(QueryOutput());
  const std::string accepted = ") accepted with (Proto ";
  for (int i = 0; i < 400 && CountLogLines("Destructor called (Proto ") < CountLogLines(accepted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int connections = CountLogLines(accepted);
  EXPECT_GE(connections, 6);
  EXPECT_EQ(CountLogLines("Created (Proto "), connections) << DebugLog();
  EXPECT_EQ(CountLogLines("Destructor called (Proto "), connections) << DebugLog();
}

// A busy print system sends each answer's head and its rest a while apart, each answer still within
// the time a request may take: the jobs print whole all the same, and their lines say so, also one
// whose server ends right behind its last packet.
TEST_F(JobConnectionTest, JobsPrintWhileThePrintSystemAnswersSlowly) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  // The service reaches the scheduler through the stand-in.
  qvtest::SchedulerStandIn* const standIn = PutStandInFront(*cups, "slow");
  ASSERT_NE(standIn, nullptr);
  StartWithPrinter(*cups, "Slow_Capture");
  standIn->AnswerSlowly(std::chrono::milliseconds(500));

  using qvtest::ServerEnding;
  const Bytes data = JobData(90000, 5);
  const std::vector<Bytes> packets = qvtest::JobPackets(data, 30000);
  for (const ServerEnding ending : {ServerEnding::kShutDown, ServerEnding::kClose}) {
    EXPECT_EQ(qvtest::SendJobEndingBehindItsLastPacket(port, nullptr, packets, ending),
              ending == ServerEnding::kClose ? 0 : 1);
  }
  qvtest::ExpectEveryJobPrinted(log, *cups, "Slow_Capture", 2, data);
}

// The scheduler makes a job but its answer to the creation does not come within the time a request
// may take: the service finds the job by its mark and cancels it at once, says so on the job's
// line, and keeps no record of it for a later start; the server hears that the job was not printed.
TEST_F(JobConnectionTest, AJobWhoseCreationIsNotAnsweredIsCancelledAtOnce) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  // The service reaches the scheduler through the stand-in.
  qvtest::SchedulerStandIn* const standIn = PutStandInFront(*cups, "create");
  ASSERT_NE(standIn, nullptr);
  const std::string printer = "Unanswered_Capture";
  StartWithPrinter(*cups, printer);
  standIn->AnswerSlowly(std::chrono::milliseconds(platform::kSchedulerTimeoutMs + 4000),
                       qvtest::SchedulerStandIn::kCreateJob);

  const Bytes data = JobData(20000, 3);
  EXPECT_EQ(qvtest::SendJobEndingBehindItsLastPacket(port, nullptr, qvtest::JobPackets(data, 30000),
                                                     qvtest::ServerEnding::kNone),
            0);
  EXPECT_EQ(standIn->SlowAnswers(), 1);
  const int job = cups->LastJobId(printer);
  ASSERT_GT(job, 0) << "the scheduler made no job";
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_NE(said.find("StartDocPrinter on '" + printer + "' was not answered: spooler job " + std::to_string(job) +
                      " that it made all the same, without a document, was cancelled"),
            std::string::npos)
      << said;
  EXPECT_EQ(cups->WaitForJob(job), IPP_JSTATE_CANCELED);
  EXPECT_FALSE(cups->ReadCapture(printer, job));
  const qvtest::fs::path records = dir / "store" / "held-jobs";
  EXPECT_TRUE(!qvtest::fs::exists(records) || qvtest::fs::is_empty(records));
}

// A whole job whose document is still going to a print system that takes it slowly when the stop's
// time is up: the print system gets the rest and prints the job, and the job's line says that it
// printed (it said "not printed: the client stopped first"); the service ends.
TEST_F(JobConnectionTest, WholeJobStillGoingToTheSchedulerAtTheStopsEndSaysWhatBecameOfIt) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  // The service reaches the scheduler through the stand-in.
  qvtest::SchedulerStandIn* const standIn = PutStandInFront(*cups, "pace");
  ASSERT_NE(standIn, nullptr);
  EnableDebugLog();
  const std::string printer = "Paced_Capture";
  StartWithPrinter(*cups, printer);
  // About 20 s for the document, well past the stop's 10 s; every piece within a request's time.
  standIn->ReceiveSlowly(128 * 1024);

  const Bytes data = JobData(2500000, 17);
  qvtest::ServerEnd server(port);
  ASSERT_TRUE(server.IsOpen());
  ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 7, 0, 0)));
  ASSERT_EQ(server.ReadAck(), 1);
  const std::string taken = "packet complete (Proto ";
  const int before = CountLogLines(taken);
  ASSERT_TRUE(server.Send(qvtest::JobPackets(data, data.size()).front()));
  for (int i = 0; i < 400 && CountLogLines(taken) == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(CountLogLines(taken), before + 1) << DebugLog();
  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service, 60000);
  ASSERT_NE(status, -1) << "the service did not end";
  service = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const int job = cups->LastJobId(printer);
  ASSERT_GT(job, 0) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(cups->WaitForJob(job), IPP_JSTATE_COMPLETED);
  EXPECT_TRUE(cups->ReadCapture(printer, job) == data);
  const std::vector<JobLine> jobs = qvtest::WaitForJobLines(log, *cups, printer, 1);
  ASSERT_EQ(jobs.size(), 1u) << qvtest::ReadWholeFile(log);
  EXPECT_NE(jobs[0].line.find("CUPS job " + std::to_string(job) + ", 2500000 bytes: printed"), std::string::npos)
      << qvtest::ReadWholeFile(log);
}
