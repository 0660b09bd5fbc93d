/*
 * Checks the debug log against a temporary registry and log file managed by LogCapture. SwitchOn
 * and SetSwitches write the DebugLevel and DebugFile switches, and ReadSwitchesAgain makes the log
 * reread them. The cases cover the line header and text, the UTF-16 byte-order mark, file creation
 * rules, text cutting, hex dump layout, level masks, and whole lines written by several processes
 * at once.
 */
#include "foundation/log/DebugLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/log/DebugLogControl.h"
#include "platform/text/TextConv.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

using namespace platform;

namespace {

const char* const kMachineKey = "SOFTWARE\\Quorvane\\Client";
const char* const kUserKey = "Software\\AppDataLow\\Software\\Quorvane\\Client";
using qvtest::LogCapture;

// m_registry is declared before m_log, so it is constructed first and exists when m_log is built
// from it.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetSwitches(HKEY root, const char* path, DWORD level, DWORD levelType = REG_DWORD) {
    ASSERT_TRUE(m_log.SetSwitches(root, path, level, levelType));
  }
  void SwitchOn(DWORD level) { ASSERT_TRUE(m_log.SwitchOn(level)); }
  std::string RawFile() const { return m_log.RawFile(); }
  std::vector<std::string> Lines() const { return m_log.Lines(); }

  qvtest::TempRegistry m_registry;
  qvtest::LogCapture m_log{m_registry};
};

TEST_F(DebugLogTest, LineFormat) {
  SwitchOn(7);
  EXPECT_EQ(GetDebugLogMask(), 7u);
  // The UTF-8 argument must come back unchanged in the decoded lines.
  LogMessage(LOG_ERROR, "Proto", "failed with %d (%s)", 10054, "Verbindung \xC3\xBC");
  LogMessage(LOG_INFO, nullptr, "plain");
  LogMessage(LOG_WARNING, "PrinterList", "warn");
  // A null format produces no line, so the four calls yield three lines.
  LogMessage(LOG_INFO, "Proto", nullptr);

  const std::string raw = RawFile();
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
  // The file starts with the UTF-16 little-endian byte-order mark, and later writes add none.
  EXPECT_EQ(raw.find("\xFF\xFE", 2), std::string::npos) << "one byte-order mark only";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  char pid[32];
  std::snprintf(pid, sizeof pid, "PID:0x%X ", static_cast<unsigned>(::getpid()));
  EXPECT_NE(lines[0].find(pid), std::string::npos) << lines[0];
  // Only the error level is marked in the text; the category is followed by ": ", and a null
  // category leaves the text alone.
  EXPECT_EQ(LogCapture::AfterHeader(lines[0]), "Proto: [ERROR] failed with 10054 (Verbindung \xC3\xBC)");
  EXPECT_EQ(LogCapture::AfterHeader(lines[1]), "plain");
  EXPECT_EQ(LogCapture::AfterHeader(lines[2]), "PrinterList: warn");
  // The header check rejects a one-digit day, a leading zero in the PID, lowercase hex digits, and
  // a missing colon after the thread id.
  for (const char* bad : {"1.03.2026 10:00:00 PID:0x1 THID:0x2: x", "01.03.2026 10:00:00 PID:0x01 THID:0x2: x",
                          "01.03.2026 10:00:00 PID:0x1a THID:0x2: x", "01.03.2026 10:00:00 PID:0x1 THID:0x2 x"}) {
    EXPECT_FALSE(LogCapture::AfterHeader(bad)) << bad;
  }
}

// The log file is written only as a regular file of the process's own user: a symbolic link at
// its path is not followed, and a new file is readable by its group alone.
TEST_F(DebugLogTest, LogFileIsNeverALinkAndIsCreatedPrivate) {
  namespace fs = std::filesystem;
  const fs::path file = m_log.File();
  const fs::path target = file.string() + ".target";
  fs::remove(file);
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, file);
  SwitchOn(7);
  LogMessage(LOG_ERROR, "Test", "through the link");
  // Nothing reached the link's target, and the link itself was left in place.
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(fs::is_symlink(file));

  fs::remove(file);
  fs::remove(target);
  LogMessage(LOG_ERROR, "Test", "into a new file");
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so the old mask is restored right away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets mode 0640, reduced by the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  if (::geteuid() == 0) {  // only root can hand the file to another user
    // The file is handed to another user id, and the next message must not grow it.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const auto size = fs::file_size(file);
    LogMessage(LOG_ERROR, "Test", "into another user's file");
    EXPECT_EQ(fs::file_size(file), size);
    fs::remove(file);
  }
}

TEST_F(DebugLogTest, LongTextsAreCut) {
  SwitchOn(LOG_INFO);
  LogMessage(LOG_INFO, nullptr, "%s", std::string(600, 'a').c_str());
  LogMessage(LOG_INFO, nullptr, "%s", std::string(30000, 'b').c_str());
  const auto texts = m_log.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(600, 'a'));
  // Text longer than CDebugLog::kMaxTextChars is cut to that length; 600 characters pass whole.
  EXPECT_EQ(texts[1], std::string(CDebugLog::kMaxTextChars, 'b'));
}

TEST_F(DebugLogTest, HexDumpLayout) {
  SwitchOn(LOG_INFO);
  std::vector<BYTE> bytes(17);
  for (int i = 0; i < 17; ++i) {
    // Byte 1 is 'A', byte 2 is 0xE9, byte 16 is '~', and the rest hold their index, so both
    // printable and unprintable bytes appear.
    bytes[i] = static_cast<BYTE>(i == 1 ? 'A' : i == 2 ? 0xE9 : i == 16 ? '~' : i);
  }
  LogHexDump(LOG_INFO, "Proto", 0, bytes.data());
  LogHexDump(LOG_INFO, "Proto", 16, bytes.data());
  LogHexDump(LOG_INFO, "Proto", 17, bytes.data());
  LogHexDump(LOG_ERROR, "Proto", 17, bytes.data());  // Level off: nothing.

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 10u);
  // Each row is four spaces, 16 lowercase hex bytes, "   :   ", then the bytes as characters, with
  // '.' for unprintable ones such as 0x00 and 0xE9.
  const std::string full = "    00 41 e9 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   :   .A..............";
  EXPECT_EQ(full.size() + 2, 76u);  // With its CR LF.
  const std::vector<std::string> expected = {
      "0", "    no data", "",  // The dump's own CR LF ends in an empty line.
      "16", full, "",
      "17", full, "    7e " + std::string(45, ' ') + "  :   ~", ""};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bool header = i == 0 || i == 3 || i == 6;
    if (header) {
      EXPECT_EQ(LogCapture::AfterHeader(lines[i]), "Proto: " + expected[i] + " bytes of data:") << i;
    } else {
      EXPECT_EQ(lines[i], expected[i]) << i;
    }
  }
}

TEST_F(DebugLogTest, LevelMask) {
  const struct {
    DWORD mask;
    bool error, warning, info;
  } cases[] = {{6, false, true, true}, {0xFFFFFFFF, true, true, true}, {1, true, false, false}};
  for (const auto& c : cases) {
    // Removing the file makes Lines show only this pass.
    std::filesystem::remove(m_log.File());
    SwitchOn(c.mask);
    LogMessage(LOG_ERROR, nullptr, "e");
    LogMessage(LOG_WARNING, nullptr, "w");
    LogMessage(LOG_INFO, nullptr, "i");
    std::string seen;
    for (const auto& line : Lines()) {
      // Each message is one letter, so the last character of a line names its level.
      seen += line.back();
    }
    EXPECT_EQ(seen, std::string(c.error ? "e" : "") + (c.warning ? "w" : "") + (c.info ? "i" : ""))
        << c.mask;
  }
}

TEST_F(DebugLogTest, SwitchesThatLeaveLoggingOff) {
  // DebugLevel of the wrong type.
  SetSwitches(HKEY_LOCAL_MACHINE, kMachineKey, 7, REG_SZ);
  // Logging stays off because DebugLevel is read only as REG_DWORD.
  LogCapture::ReadSwitchesAgain();
  EXPECT_EQ(GetDebugLogMask(), 0u);

  // The user key does not count while the machine key exists, even without switches.
  HKEY machine = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_ALL_ACCESS, &machine), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(machine, "DebugLevel"), ERROR_SUCCESS);
  SetSwitches(HKEY_CURRENT_USER, kUserKey, 7);
  LogCapture::ReadSwitchesAgain();
  EXPECT_EQ(GetDebugLogMask(), 0u);

  // A DebugFile without its terminating NUL.
  const DWORD level = 7;
  ASSERT_EQ(RegSetValueEx(machine, "DebugLevel", REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4),
            ERROR_SUCCESS);
  // Four bytes give two UTF-16 characters with no NUL after them.
  const BYTE unterminated[] = {'/', 0, 't', 0};
  ASSERT_EQ(RegSetValueEx(machine, "DebugFile", REG_SZ, unterminated, 4), ERROR_SUCCESS);
  LogCapture::ReadSwitchesAgain();
  EXPECT_EQ(GetDebugLogMask(), 0u);

  // Without the machine key, the user key switches logging on.
  ASSERT_EQ(RegDeleteValue(machine, "DebugFile"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(machine, "DebugLevel"), ERROR_SUCCESS);
  RegCloseKey(machine);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kMachineKey), ERROR_SUCCESS);
  LogCapture::ReadSwitchesAgain();
  EXPECT_EQ(GetDebugLogMask(), 7u);
  LogMessage(LOG_INFO, nullptr, "x");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(DebugLogTest, ProcessesLoggingAtOnceWriteWholeLines) {
  SwitchOn(LOG_INFO);
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (const char* tag : {"first", "second", "third"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) {
        // Each line carries its tag, its number and 200 copies of the tag's first letter, so a
        // line mixed with another process's output no longer parses.
        LogMessage(LOG_INFO, "Child", "%s %d %s", tag, i, std::string(200, tag[0]).c_str());
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = Lines();
  // Every line from every child must be present.
  ASSERT_EQ(lines.size(), 3u * kLines);
  std::map<std::string, std::set<int>> seen;
  int bad = 0;
  for (const auto& line : lines) {
    const std::string text = LogCapture::AfterHeader(line).value_or("");
    char tag[16] = {};
    int number = -1;
    int used = 0;
    // %n records where the text follows the number and its space, so the rest can be compared with
    // the 200 letters.
    if (std::sscanf(text.c_str(), "Child: %15s %d %n", tag, &number, &used) != 2 ||
        text.substr(used) != std::string(200, tag[0])) {
      ++bad;
      continue;
    }
    seen[tag].insert(number);
  }
  for (const char* tag : {"first", "second", "third"}) {
    EXPECT_EQ(seen[tag].size(), static_cast<std::size_t>(kLines)) << tag;
  }
  EXPECT_EQ(bad, 0);
  // The children, opening the file on their own, still leave a single byte-order mark.
  EXPECT_EQ(RawFile().find("\xFF\xFE", 2), std::string::npos);
}

}  // namespace
