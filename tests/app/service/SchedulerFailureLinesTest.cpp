// What the service program's stderr says when the print system refuses or does not answer: the
// scheduler's status with its meaning, the queue at fault, or what happened instead of an answer
// (the time-out, the connection's errno with the scheduler's address); never a bare Windows error
// number nor "Success".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/PropertyRequestTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

class SchedulerFailureLinesTest : public ServiceTest {
 protected:
  // Waits up to `seconds` for `line` on the program's stderr; the whole stderr either way.
  bool WaitForLine(const std::string& line, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (ReadWholeFile(log).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The server tool against the service, with a time-out long enough for the scheduler's; its
  // exit code, its output in QueryOutput().
  int Tool(std::vector<std::string> args) {
    std::vector<std::string> command{BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "30000"};
    command.insert(command.end(), args.begin(), args.end());
    return RunAndWait(command, QueryOutput());
  }
  // cupsreject / cupsaccept on the private scheduler.
  static bool SetAccepting(const std::string& printer, bool accepting) {
    const std::string command = std::string("PATH=\"$PATH:/usr/sbin:/sbin\" ") + (accepting ? "cupsaccept" : "cupsreject") +
                                " '" + printer + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // The scheduler as the lines name it.
  static std::string Scheduler() { return std::string("the CUPS scheduler ") + getenv("CUPS_SERVER") + " (from CUPS_SERVER)"; }
};

}  // namespace

// A queue that does not accept jobs (cupsreject): its status says it is not available, and a job
// for it fails with a line that names the queue and the scheduler's status with its meaning.
// Accepting again, the queue is ready and prints.
TEST_F(SchedulerFailureLinesTest, AQueueThatRefusesJobsIsNamedAndNotAvailable) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Refuse_Capture"));
  ASSERT_TRUE(cups->SetDefault("Refuse_Capture"));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const fs::path job = dir / "job.prn";
  std::ofstream(job, std::ios::binary) << std::string(4000, 'R');

  ASSERT_TRUE(SetAccepting("Refuse_Capture", false));
  EXPECT_EQ(Tool({"status"}), 0) << ReadWholeFile(QueryOutput());
  EXPECT_NE(ReadWholeFile(QueryOutput()).find("spooler status 0x1000 (not available)"), std::string::npos)
      << ReadWholeFile(QueryOutput());
  EXPECT_NE(Tool({"raw", job.string()}), 0) << ReadWholeFile(QueryOutput());
  EXPECT_TRUE(WaitForLine("qvn32svc: PrintBuff: Error in StartDocPrinter(IPP status 0x0506) with 'RAW': the queue "
                          "\"Refuse_Capture\" does not accept jobs (server-error-not-accepting-jobs)\n"))
      << ReadWholeFile(log);
  EXPECT_EQ(ReadWholeFile(log).find("StartDocPrinter(21)"), std::string::npos) << ReadWholeFile(log);

  ASSERT_TRUE(SetAccepting("Refuse_Capture", true));
  EXPECT_EQ(Tool({"status"}), 0) << ReadWholeFile(QueryOutput());
  EXPECT_NE(ReadWholeFile(QueryOutput()).find("spooler status 0x0 (ready)"), std::string::npos)
      << ReadWholeFile(QueryOutput());
  EXPECT_EQ(Tool({"raw", job.string()}), 0) << ReadWholeFile(QueryOutput()) << ReadWholeFile(log);
  const int jobId = cups->LastJobId("Refuse_Capture");
  EXPECT_EQ(cups->ReadCapture("Refuse_Capture", jobId), std::string(4000, 'R'));
  EXPECT_EQ(StopService(), 0) << ReadWholeFile(log);
}

// A scheduler that stops answering (SIGSTOP) while the service runs: a job whose end it never
// answers, the status of the default printer (ID -1, valid but not readable now) and of a listed
// printer, and the observers' polls each say that the scheduler did not answer within the
// time-out; nothing says "Success", and ID -1 is not called invalid.
TEST_F(SchedulerFailureLinesTest, AStoppedSchedulerIsTimedOutNotInvalidNorSuccess) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Stopped_Capture"));
  ASSERT_TRUE(cups->SetDefault("Stopped_Capture"));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  // The printer's ID, from the list's lines "ID<tab>class<tab>name<tab>driver".
  ASSERT_EQ(Tool({"list"}), 0) << ReadWholeFile(QueryOutput());
  std::string id;
  std::istringstream lines(ReadWholeFile(QueryOutput()));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tStopped_Capture\t") != std::string::npos) id = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(id.empty()) << ReadWholeFile(QueryOutput());
  FrozenScheduler scheduler(*cups);

  // The first packet starts the document; the scheduler stops before the last one.
  const int fd = ConnectLoopback(port, 30);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadByte(fd), 0);
  const std::string header = CommandHeader("-1", 7, 0, 0);
  send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  ASSERT_EQ(ReadByte(fd), 1);
  const std::string first = prototest::Packet(1, std::string(3000, 'S'));
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  ASSERT_EQ(ReadByte(fd), 1) << ReadWholeFile(log);
  ASSERT_TRUE(scheduler.Freeze());
  const std::string last = prototest::Packet(0, std::string(3000, 'T'));
  send(fd, last.data(), last.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadByte(fd), 0) << ReadWholeFile(log);
  close(fd);
  const std::string timedOut = "did not answer: timed out: no answer within 5 s";
  EXPECT_TRUE(WaitForLine("qvn32svc: PrintBuff: Error in EndDocPrinter(errno 110) on \"Stopped_Capture\": " +
                          Scheduler() + " " + timedOut + "\n"))
      << ReadWholeFile(log);

  EXPECT_NE(Tool({"status"}), 0);
  EXPECT_TRUE(WaitForLine("qvn32svc: The default printer (ID -1) could not be read: " + Scheduler() + " " + timedOut +
                          ".\n"))
      << ReadWholeFile(log);
  EXPECT_NE(Tool({"--printer", id, "status"}), 0);
  EXPECT_TRUE(WaitForLine("qvn32svc: OpenPrinter 'Stopped_Capture' failed with errno 110: " + Scheduler() + " " +
                          timedOut + ".\n"))
      << ReadWholeFile(log);
  EXPECT_TRUE(WaitForLine("qvn32svc: Polling printer changes failed: Get-Notifications: timed out: no answer within 5 s. "
                          "Trying again every second.\n"))
      << ReadWholeFile(log);

  // Its end is told as its start was.
  scheduler.Thaw();
  EXPECT_TRUE(WaitForLine("qvn32svc: Printer changes are followed again: " + Scheduler() + " answers again.\n"))
      << ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0) << ReadWholeFile(log);
  const std::string said = ReadWholeFile(log);
  EXPECT_EQ(said.find("Success"), std::string::npos) << said;
  EXPECT_EQ(said.find("Invalid printer id specified."), std::string::npos) << said;
  EXPECT_EQ(said.find("(29)"), std::string::npos) << said;
}

// A scheduler whose spool is full refuses the rest of a document with its answer (HTTP 413) and
// ends the connection: the job's line gives that answer, not the broken connection, and nothing of
// the job is printed.
TEST_F(SchedulerFailureLinesTest, AFullSpoolIsNamedByTheSchedulersAnswer) {
  if (!PrivateCups::Available()) GTEST_SKIP() << "cupsd is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "a spool of its own needs root";
  const std::unique_ptr<PrivateCups> cups = PrivateCups::StartWithSpoolOf(256);
  if (!cups) GTEST_SKIP() << "no spool of its own could be mounted";
  const std::string printer = "Full_Capture";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const fs::path job = dir / "large.prn";
  std::ofstream(job, std::ios::binary) << std::string(4 << 20, 'F');
  EXPECT_NE(Tool({"--printer", "-1", "raw", job.string(), "--command", "13"}), 0) << ReadWholeFile(QueryOutput());
  EXPECT_TRUE(WaitForLine("qvn32svc: PrintBuff: Error in WritePrinter(IPP status 0x0408) on \"" + printer + "\": " +
                          Scheduler() + " answered: HTTP 413 Request Entity Too Large"))
      << ReadWholeFile(log);
  EXPECT_TRUE(WaitForLine(", CUPS job ")) << ReadWholeFile(log);
  const int id = cups->LastJobId(printer);
  EXPECT_EQ(cups->WaitForJob(id), IPP_JSTATE_CANCELED);
  EXPECT_EQ(StopService(), 0) << ReadWholeFile(log);
  const std::string said = ReadWholeFile(log);
  EXPECT_EQ(said.find("Broken pipe"), std::string::npos) << said;
}

// A start where the scheduler does not answer names what happened instead: its time-out when it is
// stopped, the errno of the connection when nothing takes it, each with the scheduler's address.
TEST_F(SchedulerFailureLinesTest, AStartWithoutTheSchedulerNamesWhatHappened) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string running = getenv("CUPS_SERVER");
  const unsigned closedPort = looptest::FreeLoopbackPort();
  struct Case {
    const char* name;
    std::string server;  // CUPS_SERVER for the start
    bool freeze;
    std::string said;  // after "<scheduler> did not answer: "
  };
  const Case cases[] = {
      {"stopped", running, true, "timed out: no answer within 5 s"},
      {"nothing listens on the port", "127.0.0.1:" + std::to_string(closedPort), false,
       "cannot connect to 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused (errno 111)"},
      {"no socket", (dir / "none.sock").string(), false,
       "cannot connect to " + (dir / "none.sock").string() + ": No such file or directory (errno 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrozenScheduler scheduler(*cups);
    if (c.freeze) {
      ASSERT_TRUE(scheduler.Freeze());
    }
    setenv("CUPS_SERVER", c.server.c_str(), 1);
    fs::remove(log);
    const pid_t pid = Spawn({BinDir() + "qvn32svc"}, log);
    setenv("CUPS_SERVER", running.c_str(), 1);
    const int status = WaitForExit(pid, 60000);
    scheduler.Thaw();
    ASSERT_TRUE(WIFEXITED(status)) << ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 9) << ReadWholeFile(log);
    const std::string failure = "the CUPS scheduler " + c.server + " (from CUPS_SERVER) did not answer: " + c.said;
    const std::string said = ReadWholeFile(log);
    EXPECT_NE(said.find("qvn32svc: warning: Could not look for held jobs left by an earlier run of qvn32svc: " +
                        failure + "\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("qvn32svc: No print system: " + failure + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("Success"), std::string::npos) << said;
    EXPECT_EQ(said.find("Host is down"), std::string::npos) << said;
  }
}

// A printer's properties (command 17) that cannot be read: the line names the printer and gives the
// cause with its code: the scheduler's status with its meaning for a printer it no longer has, its
// time-out when it is stopped, the parser's status for a PPD that cannot be read; never a bare
// Windows error number.
TEST_F(SchedulerFailureLinesTest, APropertyRequestNamesThePrinterAndTheCause) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  enum class Fault { BrokenPpd, Removed, Frozen };
  struct Case {
    const char* printer;
    Fault fault;
    std::string said;  // after "failed with "
  };
  const Case cases[] = {
      {"PropsLine_BadPpd", Fault::BrokenPpd,
       "PPD status 13: the PPD of 'PropsLine_BadPpd' cannot be read: Missing asterisk in column 1 on line 1"},
      {"PropsLine_Gone", Fault::Removed,
       "IPP status 0x0406: " + Scheduler() +
           " answered: The printer or class does not exist (IPP status 0x0406 client-error-not-found)"},
      {"PropsLine_Stopped", Fault::Frozen,
       "errno 110: " + Scheduler() + " did not answer: timed out: no answer within 5 s"},
  };
  const std::string ppd = std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/qvtest-mono.ppd";
  for (const Case& c : cases) {
    ASSERT_TRUE(cups->AddPrinter(c.printer, c.fault == Fault::BrokenPpd ? ppd : ""));
  }
  // The scheduler hands out the PPD as it finds it.
  ASSERT_TRUE(cups->Halt());
  std::ofstream(cups->Dir() + "/root/ppd/PropsLine_BadPpd.ppd", std::ios::trunc) << "garbage\n";
  ASSERT_TRUE(cups->Resume());
  // Read at each request, and kept in the list once it is gone from the print system.
  SetValue("CachePrinterProperties", "REG_DWORD", "0");
  SetValue("WatchPrinters", "REG_DWORD", "0");
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  ASSERT_EQ(Tool({"list"}), 0) << ReadWholeFile(QueryOutput());
  const std::string list = ReadWholeFile(QueryOutput());
  FrozenScheduler scheduler(*cups);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    const std::string id = ListedId(list, c.printer);
    ASSERT_FALSE(id.empty()) << list;
    if (c.fault == Fault::Removed) {
      ASSERT_TRUE(cups->RemovePrinter(c.printer));
    } else if (c.fault == Fault::Frozen) {
      ASSERT_TRUE(scheduler.Freeze());
    }
    const std::size_t before = ReadWholeFile(log).size();
    EXPECT_EQ(RequestWholeEntry(port, id), std::string("\0\5", 2));
    EXPECT_TRUE(WaitForLine("qvn32svc: OpenPrinter for printer '" + std::string(c.printer) + "' failed with " + c.said +
                            ".\n"))
        << ReadWholeFile(log);
    const std::string said = ReadWholeFile(log).substr(before);
    EXPECT_EQ(said.find("failed with error"), std::string::npos) << said;
  }
  scheduler.Thaw();
  EXPECT_EQ(StopService(), 0) << ReadWholeFile(log);
}
