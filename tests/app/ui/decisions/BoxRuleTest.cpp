#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/ui/decisions/BoxRule.h"
#include "app/ui/decisions/BoxTypes.h"
#include "support/SheetTestSupport.h"

// The settings dialogs' box is topmost and task-modal and says it is one of theirs; the bandwidth
// prompt carries its bounds and the warning icon.
TEST(BoxRuleTest, ConfigMessageBoxes) {
  sheettest::TestBoxes boxes;
  ConfigMessageBoxId(boxes, 61719, MB_OK);
  ShowBandwidthRangeError(boxes);
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].text, "Enter a positive integer.");
  EXPECT_EQ(boxes.shown[0].type, MB_TOPMOST | MB_TASKMODAL);
  EXPECT_TRUE(boxes.shown[0].configBox);
  EXPECT_EQ(boxes.shown[1].text, "Enter an integer between 1 and 10000.");
  EXPECT_EQ(boxes.shown[1].type, MB_ICONWARNING | MB_TOPMOST | MB_TASKMODAL);
}

// The service program is recognised by the name of the program a process runs, in any case;
// this test program, and a process that does not exist, are not it.
TEST(BoxRuleTest, ServiceProcessIsKnownByItsProgram) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qvboxrule-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const struct {
    const char* program;
    BOOL service;
  } cases[] = {{"qvn32svc", TRUE}, {"QVN32SVC", TRUE}, {"qvn32svc2", FALSE}, {"qvnclnt32", FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = dir / c.program;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    std::string path = program.string();
    std::string seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, nullptr), 0);
    EXPECT_EQ(IsServiceProcess(static_cast<DWORD>(pid)), c.service);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  EXPECT_FALSE(IsServiceProcess(static_cast<DWORD>(getpid())));
  EXPECT_FALSE(IsServiceProcess(0x7FFFFFFF));
}
