// The line the service program writes for each job: the real program on the private print
// system, jobs from the server tool and ones cut off by their server; what its stderr says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
      {"spool archive", {"--printer", "-1", "spool", job.string()},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID [0-9]+ "JobLine_Capture", CUPS job ([0-9]+), 70001 bytes: printed)" "\n"},
      // The count is what arrived: the first packet, which failed.
      {"no printer for the ID", {"--printer", "77", "raw", job.string()},
       R"(qvn32svc: Job from 127\.0\.0\.1: printer ID 77 \(no printer found\), no CUPS job, 65536 bytes: failed)" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--port", portText};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunAndWait(args, dir / "tool.txt");
    const std::vector<std::string> match = WaitForLine(c.line);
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
       R"(0 bytes: the connection ended before the job's end)" "\n"},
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
