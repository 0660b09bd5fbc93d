// The line the service program writes for each job: the real program on the private print
// system, jobs from the server tool and ones cut off by their server; what its stderr says.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace fs = std::filesystem;

namespace {

class JobLineTest : public qvtest::ServiceTest {
 protected:
  // Waits up to 10 s for a stderr line that matches `pattern`; the match and its groups, or empty.
  std::vector<std::string> WaitForLine(const std::string& pattern) {
    const qvtest::TextPattern line(pattern);
    for (int i = 0; i < 200; ++i) {
      text = qvtest::ReadWholeFile(log);
      std::vector<std::string> match = line.Search(text);
      if (!match.empty()) return match;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }
  std::string text;
};

}  // namespace

TEST_F(JobLineTest, EachJobGetsOneLineWithPeerPrinterCupsJobBytesAndResult) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("JobLine_Capture"));
  ASSERT_TRUE(cups->SetDefault("JobLine_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::string portText = std::to_string(port);

  const fs::path job = dir / "job.prn";
  std::ofstream(job, std::ios::binary) << std::string(70001, 'J');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // a pattern; the first group, when there is one, is the CUPS job
  };
  const Case cases[] = {
      {"printed in packets", {"--printer", "-1", "raw", job.string(), "--command", "13", "--packet", "10000"},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Capture", CUPS job ([0-9]+), 70001 bytes: printed)" "\n"},
      // A spool archive counts as it arrived (ARCHIVE: its size as the server tool sent it), also
      // when it cannot be printed.
      {"spool archive", {"--printer", "-1", "spool", job.string()},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Capture", CUPS job ([0-9]+), ARCHIVE bytes: printed)" "\n"},
      {"spool archive for no printer", {"--printer", "77", "spool", job.string()},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID 77 [^,]*, no CUPS job, ARCHIVE bytes: failed)" "\n"},
      // The count is what arrived: the first packet, which failed.
      {"no printer for the ID", {"--printer", "77", "raw", job.string()},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID 77 \(no printer found\), no CUPS job, 65536 bytes: failed)" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--port", portText};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunAndWait(args, dir / "tool.txt");
    std::string line = c.line;
    if (const std::size_t at = line.find("ARCHIVE"); at != std::string::npos) {
      const std::vector<std::string> sent =
          qvtest::TextPattern("spool archive of ([0-9]+) bytes").Search(qvtest::ReadWholeFile(dir / "tool.txt"));
      ASSERT_FALSE(sent.empty()) << qvtest::ReadWholeFile(dir / "tool.txt");
      line.replace(at, 7, sent[1]);
    }
    const std::vector<std::string> match = WaitForLine(line);
    ASSERT_FALSE(match.empty()) << text;
    // The CUPS job named is the one that printed the data.
    if (match.size() > 1 && !match[1].empty()) {
      const std::string capture = cups->CapturePath("JobLine_Capture", std::stoi(match[1]));
      for (int i = 0; i < 400 && qvtest::ReadWholeFile(capture).size() < 70001u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(qvtest::ReadWholeFile(capture).size(), 70001u);
    }
    fs::resize_file(log, 0);
  }

  // Servers that go away in the middle, and a job header that is refused: the job ends with the
  // connection, and its line says how far it came, counting every byte that arrived.
  struct Cut {
    const char* name;
    std::vector<std::string> pieces;  // what the server sends, each piece after an answer
    std::string line;
  };
  const Cut cuts[] = {
      {"after the first of two packets", {qvtest::CommandHeader("-1", 7, 0, 0), prototest::Packet(1, std::string(5000, 'C'))},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Capture", CUPS job [0-9]+, )"
       R"(5000 bytes: the connection ended before the job's end)" "\n"},
      {"after three packets",
       {qvtest::CommandHeader("-1", 7, 0, 0), prototest::Packet(1, std::string(10000, 'A')),
        prototest::Packet(2, std::string(20000, 'B')), prototest::Packet(3, std::string(30000, 'C'))},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Capture", CUPS job [0-9]+, )"
       R"(60000 bytes: the connection ended before the job's end)" "\n"},
      {"before the first packet", {qvtest::CommandHeader("-1", 7, 0, 0)},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID -1 \(not opened\), no CUPS job, )"
       R"(0 bytes: the connection ended before the job's end)" "\n"},
      {"before the job header", {qvtest::CommandHeader("-1", 13, 0, 0)},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID -1 \(not opened\), no CUPS job, )"
       R"(0 bytes: the connection ended before the job's end)" "\n"},
      {"with a job header that is refused", {qvtest::CommandHeader("-1", 13, 0, 0), std::string("\x01\x00", 2)},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID -1 \(not opened\), no CUPS job, 0 bytes: failed)" "\n"},
      {"in the middle of a spool file", {qvtest::CommandHeader("-1", 1, 9000, 0), std::string(4000, 'Z')},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID -1 \(not opened\), no CUPS job, )"
       R"(4000 bytes: the connection ended before the job's end)" "\n"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    // Each piece once the one before it has been answered.
    std::vector<size_t> ahead;
    for (size_t i = 1; i <= c.pieces.size(); ++i) ahead.push_back(i);
    Exchange(c.pieces, 2, ahead);
    EXPECT_FALSE(WaitForLine(c.line).empty()) << text;
    fs::resize_file(log, 0);
  }
  EXPECT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
}

// A job that its queue's own hold keeps waiting once its document is whole is not printed yet: its
// line says it is held, and until when. One whose hold is over prints at once and says so.
TEST_F(JobLineTest, AJobTheQueueHoldsIsHeldNotPrinted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "JobLine_Hold";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const fs::path job = dir / "job.prn";
  std::ofstream(job, std::ios::binary) << std::string(3000, 'H');
  // A time of day half a day away, in UTC as the scheduler reads it.
  const time_t when = time(nullptr) + 12 * 3600;
  char later[16];
  tm utc{};
  strftime(later, sizeof later, "%H:%M", gmtime_r(&when, &utc));
  struct Case {
    std::string hold;
    std::string result;
    int state;
  };
  const Case cases[] = {
      {"indefinite", "held by its queue until an operator releases it", IPP_JSTATE_HELD},
      {later, std::string("held by its queue until ") + later, IPP_JSTATE_HELD},
      {"no-hold", "printed", IPP_JSTATE_COMPLETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    ASSERT_TRUE(qvtest::PrivateCups::Lpadmin({"-p", printer, "-o", "job-hold-until-default=" + c.hold}));
    RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--printer", "-1", "raw", job.string(),
                "--command", "13"},
               dir / "tool.txt");
    const std::vector<std::string> match = WaitForLine(
        R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Hold", CUPS job ([0-9]+), 3000 bytes: ([^)" "\n" R"(]*))" "\n");
    ASSERT_FALSE(match.empty()) << text;
    EXPECT_EQ(match[2], c.result);
    const int id = std::stoi(match[1]);
    EXPECT_EQ(c.state == IPP_JSTATE_COMPLETED ? cups->WaitForJob(id) : cups->GetJob(id)->state, c.state);
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), id, 0);
    fs::resize_file(log, 0);
  }
  EXPECT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
}

// A job that the client's own stop cuts off in the middle is not printed, and its line says that
// the client stopped first (not that its server went).
TEST_F(JobLineTest, AJobTheClientsStopCutsOffSaysTheClientStoppedFirst) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("JobLine_Stop"));
  ASSERT_TRUE(cups->SetDefault("JobLine_Stop"));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const int fd = qvtest::ConnectLoopback(port, 10);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(qvtest::ReadByte(fd), 0);
  for (const std::string& piece : {qvtest::CommandHeader("-1", 7, 0, 0), prototest::Packet(1, std::string(5000, 'S'))}) {
    send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    ASSERT_EQ(qvtest::ReadByte(fd), 1) << qvtest::ReadWholeFile(log);
  }
  EXPECT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
  close(fd);
  text = qvtest::ReadWholeFile(log);
  EXPECT_FALSE(qvtest::TextPattern(R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Stop", CUPS job [0-9]+, )"
                                   R"(5000 bytes: not printed: the client stopped first)" "\n")
                   .Search(text)
                   .empty())
      << text;
  EXPECT_EQ(text.find("the connection ended before the job's end"), std::string::npos) << text;
}
