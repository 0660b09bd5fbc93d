// A process run as later runs judge it: the text it is written in, and whether it has ended, for
// this process, another that runs, one that ended (a zombie, then reaped), and runs that differ
// from a live one in their start, boot or pid namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/system/ProcessRun.h"

namespace {

using platform::ProcessRun;

TEST(ProcessRunTest, TextReadsBackAndOnlyThat) {
  const ProcessRun self = ProcessRun::Current();
  EXPECT_EQ(self.pid, static_cast<DWORD>(getpid()));
  EXPECT_GT(self.startTicks, 0u);
  EXPECT_FALSE(self.pidNamespace.empty());
  const std::optional<ProcessRun> read = ProcessRun::Parse(self.Text());
  ASSERT_TRUE(read) << self.Text();
  EXPECT_EQ(read->Text(), self.Text());
  EXPECT_EQ(read->startTicks, self.startTicks);
  EXPECT_EQ(read->bootId, self.bootId);

  const std::optional<ProcessRun> unknown = ProcessRun::Parse("42 7 - -");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->pid, 42u);
  EXPECT_TRUE(unknown->pidNamespace.empty());
  EXPECT_TRUE(unknown->bootId.empty());

  for (const char* text : {"", "42 7 ns", "42 7 ns boot more", "0 7 ns boot", "-1 7 ns boot", "x 7 ns boot",
                           "42 -7 ns boot", "42  7 ns boot", "4294967296 7 ns boot", "2147483648 7 ns boot",
                           "42 7 ns boot ", "42 7 n\ts boot"}) {
    EXPECT_FALSE(ProcessRun::Parse(text)) << '"' << text << '"';
  }
}

TEST(ProcessRunTest, EndedOnlyWhenCertain) {
  const ProcessRun self = ProcessRun::Current();
  EXPECT_FALSE(self.HasEnded());

  // A run like this one in all but one thing.
  struct Case {
    const char* what;
    void (*change)(ProcessRun&);
    bool ended;
  };
  const Case cases[] = {
      {"another start: the id was used again", [](ProcessRun& r) { r.startTicks += 1; }, true},
      {"another pid namespace: cannot be told", [](ProcessRun& r) { r.pidNamespace = "pid:[1]"; }, false},
      {"unknown pid namespace: cannot be told", [](ProcessRun& r) { r.pidNamespace.clear(); }, false},
      {"unknown boot: judged by the process", [](ProcessRun& r) { r.bootId.clear(); }, false},
  };
  for (const Case& c : cases) {
    ProcessRun run = self;
    c.change(run);
    EXPECT_EQ(run.HasEnded(), c.ended) << c.what;
  }
  if (!self.bootId.empty()) {
    ProcessRun earlierBoot = self;
    earlierBoot.bootId = "00000000-0000-0000-0000-000000000000";
    EXPECT_TRUE(earlierBoot.HasEnded());
  }
}

TEST(ProcessRunTest, AnotherProcessRunsUntilItEnds) {
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    const std::string text = ProcessRun::Current().Text();
    (void)!write(toParent[1], text.data(), text.size());
    close(toParent[1]);
    char go = 0;
    (void)!read(toChild[0], &go, 1);
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(toParent[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(toParent[0]);
  const std::optional<ProcessRun> run = ProcessRun::Parse(text);
  ASSERT_TRUE(run) << text;
  EXPECT_EQ(run->pid, static_cast<DWORD>(child));
  EXPECT_FALSE(run->HasEnded());

  close(toChild[1]);  // the child ends; until it is reaped it is a zombie
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(run->HasEnded()) << "zombie";
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(run->HasEnded()) << "reaped";
}

}  // namespace
