// The service program's stderr as the journal's stream: the real program on the private print
// system, with a file standing in for the stream that JOURNAL_STREAM names. `journalctl -p`
// sorts the lines by their "<N>" prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace {

// "device:inode" of `path`, as systemd puts its stream into JOURNAL_STREAM.
std::string StreamId(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "0:0";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

class JournalPriorityTest : public qvtest::ServiceTest {
 protected:
  void TearDown() override {
    unsetenv("JOURNAL_STREAM");
    ServiceTest::TearDown();
  }
};

}  // namespace

// A line on stderr begins with its priority only when stderr is the stream JOURNAL_STREAM names:
// a terminal, a file or a pipe (also with the variable inherited from a service) keeps it plain.
TEST_F(JournalPriorityTest, OnlyWhenStderrIsTheJournalsStream) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Journal_Capture"));
  ASSERT_TRUE(cups->SetDefault("Journal_Capture"));
  const fs::path other = dir / "other.txt";
  std::ofstream(other) << "";
  const struct {
    const char* name;
    std::string stream;
    const char* error;
    const char* job;
  } kCases[] = {
      {"the journal's stream", StreamId(log), "<3>qvn32svc: Unknown switch: bogus\n", "<5>qvn32svc: Job from "},
      {"another stream", StreamId(other), "qvn32svc: Unknown switch: bogus\n", "qvn32svc: Job from "},
      {"not a stream", "journal", "qvn32svc: Unknown switch: bogus\n", "qvn32svc: Job from "},
  };
  const fs::path job = dir / "job.prn";
  std::ofstream(job) << "journal job\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Emptied, the output file keeps its inode: the programs' stderr is opened on it again.
    std::ofstream(log, std::ios::trunc).close();
    setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
    EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvn32svc", "/bogus"}, log), 1);
    EXPECT_EQ(qvtest::ReadWholeFile(log).substr(0, std::strlen(c.error)), c.error) << qvtest::ReadWholeFile(log);

    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
    EXPECT_EQ(Query("revision"), 0);
    EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "raw", job.string()},
                         dir / "sent.txt"),
              0);
    std::string text;
    for (int i = 0; i < 200 && text.find("Job from ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      text = qvtest::ReadWholeFile(log);
    }
    const std::size_t line = text.find("Job from ");
    ASSERT_NE(line, std::string::npos) << text;
    const std::size_t start = text.rfind('\n', line) == std::string::npos ? 0 : text.rfind('\n', line) + 1;
    EXPECT_EQ(text.substr(start, line + 9 - start), c.job) << text;
    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  }
}

// A first start on a fresh store finds no language setting and no per-user store: that is no
// error, neither on stderr nor in the debug log.
TEST_F(JournalPriorityTest, AFreshStoreStartsWithoutAnError) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Journal_Fresh"));
  ASSERT_TRUE(cups->SetDefault("Journal_Fresh"));
  EnableDebugLog();
  std::ofstream(log, std::ios::trunc).close();
  setenv("JOURNAL_STREAM", StreamId(log).c_str(), 1);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(Query("revision"), 0);
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_EQ(said.find("<3>"), std::string::npos) << said;
  EXPECT_EQ(CountLogLines("[ERROR]"), 0) << DebugLog();
  // The language keys were looked for.
  EXPECT_EQ(CountLogLines("QvRegKey: Key HKCU\\SOFTWARE\\Quorvane\\Client does not exist."), 1) << DebugLog();
}
