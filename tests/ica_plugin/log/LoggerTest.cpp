#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "ica_plugin/log/Logger.h"
#include "ica_plugin/system/Synchronization.h"
#include "support/IcaPluginTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace {

using namespace Quorvane::Logging;

// A logger as the plug-in sets it up, writing into `output`.
std::unique_ptr<CDefaultLogger> MakeLogger(Quorvane::System::IO::COutputStream<char>* output, unsigned mask) {
  auto logger = std::make_unique<CDefaultLogger>(output, mask);
  logger->AddPrefix(CLogPrefixDate());
  logger->AddPrefix(CLogPrefixTIdPId());
  logger->AddPostfix(CLogPostfixPoint());
  logger->AddPostfix(CLogPostfixLinebreak());
  return logger;
}

void Line(CLogger& logger, unsigned level, const std::string& text) {
  logger.Begin(level);
  logger.Location("Src", 12);
  logger << text << 7 << Hex(0xBEEFu) << true;
  logger.End(false);
}

class LoggerTest : public qvtest::IcaPluginTest {};

// The mask picks the lines; errors and warnings carry their marker; a line holds the date with
// the time since the last line, process and thread, source and line, the text, a full stop and
// CR LF.
TEST_F(LoggerTest, MaskSelectsLinesAndEachLineHasItsParts) {
  struct Case {
    unsigned mask;
    const char* expected;  // which of error, warning, trace, statistics appear
  };
  for (const Case& c : {Case{3, "EW"}, Case{8, "S"}, Case{15, "EWTS"}, Case{4, "T"}}) {
    SCOPED_TRACE(c.mask);
    CLogStreamMem out;
    auto logger = MakeLogger(&out, c.mask);
    Line(*logger, kLevelError, "E");
    Line(*logger, kLevelWarning, "W");
    Line(*logger, kLevelTrace, "T");
    Line(*logger, kLevelStatistics, "S");
    std::string seen;
    std::istringstream lines(out.Text().c_str());
    const qvtest::TextPattern shape(
        R"([0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \( *[0-9]+\.[0-9]{2}\) PID\(0x[0-9A-F]+\) )"
        R"(TID\(0x[0-9A-F]+\) (\[ERROR\] |\[WARNING\] )?Src \(12\) ([EWTS])7BEEFTrue\.)"
        "\r");
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> m = shape.Match(line);
      ASSERT_EQ(m.size(), 3u) << line;
      const std::string marker = m[1];
      const std::string kind = m[2];
      EXPECT_EQ(marker, kind == "E" ? "[ERROR] " : kind == "W" ? "[WARNING] " : "");
      seen += kind;
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// The file starts with one byte-order mark however many lines follow, also from a second writer.
TEST_F(LoggerTest, FileStartsWithOneByteOrderMark) {
  const std::string path = (dir / "one.log").string();
  for (int writer = 0; writer < 2; ++writer) {
    CLogStreamFile file;
    ASSERT_TRUE(file.Open(path, "Global\\QVICAVCLOG", false));
    ASSERT_TRUE(file.Write("ab", 2));
    ASSERT_TRUE(file.Write("\xC3\xA9", 2));
  }
  EXPECT_EQ(ReadRaw(path), std::string("\xFF\xFE" "a\0b\0\xE9\0" "a\0b\0\xE9\0", 14));
}

// Two processes writing into one file leave every line whole.
TEST_F(LoggerTest, TwoProcessesShareOneFile) {
  const std::string path = (dir / "shared.log").string();
  auto writeLines = [&](const char* who) {
    CLogStreamFile file;
    if (!file.Open(path, "Global\\QVICAVCLOG", false)) return 1;
    auto logger = MakeLogger(&file, 4);
    for (int i = 0; i < 200; ++i) Line(*logger, kLevelTrace, std::string(who) + std::string(300, *who));
    return 0;
  };
  const pid_t child = fork();
  if (child == 0) _exit(writeLines("C"));
  EXPECT_EQ(writeLines("P"), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string raw = ReadRaw(path);
  const std::string text = platform::Utf16LeBytesToUtf8(raw.data() + 2, raw.size() - 2, false);
  int parent = 0, other = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool p = line.find("Src (12) P" + std::string(300, 'P') + "7BEEFTrue.\r") != std::string::npos;
    const bool c = line.find("Src (12) C" + std::string(300, 'C') + "7BEEFTrue.\r") != std::string::npos;
    EXPECT_TRUE(p || c) << line;
    parent += p;
    other += c;
  }
  EXPECT_EQ(parent, 200);
  EXPECT_EQ(other, 200);
}

// A file that cannot be opened loses the line but does not keep the mutex; a holder of the mutex
// that dies without releasing it does not block the next writer.
TEST_F(LoggerTest, MutexIsNeverLeftHeld) {
  CLogStreamFile file;
  ASSERT_TRUE(file.Open((dir / "no-such-folder" / "x.log").string(), "Global\\QVICAVCLOG", false));
  EXPECT_FALSE(file.Write("ab", 2));
  Quorvane::System::Synchronization::CMutex probe("Global\\QVICAVCLOG");
  ASSERT_TRUE(probe.Lock(0)) << "the failed write left the mutex held";
  probe.Unlock();

  const pid_t child = fork();
  if (child == 0) {
    Quorvane::System::Synchronization::CMutex held("Global\\QVICAVCLOG");
    _exit(held.Lock(INFINITE) ? 0 : 1);  // ends while it holds the mutex
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  CLogStreamFile next;
  ASSERT_TRUE(next.Open((dir / "after.log").string(), "Global\\QVICAVCLOG", false));
  EXPECT_TRUE(next.Write("ab", 2));
}

}  // namespace
