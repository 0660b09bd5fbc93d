#include "platform/loop/NamedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace platform;

TEST(NamedMutexTest, ExcludesOtherProcessesAndIsReleasedWhenTheHolderDies) {
  char pattern[] = "/tmp/qv-locks-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  ::setenv("QV_LOCK_DIR", dir.c_str(), 1);
  EXPECT_EQ(NamedMutex::LockFilePath("Global\\QvClientStartSync"), dir + "/qv-Global_QvClientStartSync.lock");
  EXPECT_EQ(NamedMutex::LockFilePath("../x"), dir + "/qv-.._x.lock");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    NamedMutex m("QVTEST");
    const char byte = m.Lock(1000) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();  // Killed while holding the lock.
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  NamedMutex m("QVTEST");
  EXPECT_FALSE(m.Lock(50));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(m.Lock(2000));

  // Another object of this process waits as well.
  NamedMutex other("QVTEST");
  EXPECT_FALSE(other.Lock(20));
  m.Unlock();
  EXPECT_TRUE(other.Lock(0));
  other.Unlock();

  ::close(ready[0]);
  ::close(ready[1]);
  ::unsetenv("QV_LOCK_DIR");
  std::filesystem::remove_all(dir);
}

// Only a directory of this user that nobody else may write to holds the lock files: otherwise
// another user could hold a lock (stalling every log line) or plant a link in place of the file.
TEST(NamedMutexTest, LocksOnlyInADirectoryOfItsOwnUser) {
  char pattern[] = "/tmp/qv-lockdir-XXXXXX";
  const std::string base = ::mkdtemp(pattern);
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // Returns the directory to use.
    bool locks;
  };
  const Case cases[] = {
      {"missing: created", [&] { return base + "/new"; }, true},
      {"world-writable",
       [&] {
         const std::string dir = base + "/open";
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 01777);
         return dir;
       },
       false},
      {"a link to a directory",
       [&] {
         const std::string dir = base + "/link";
         ::mkdir((base + "/real").c_str(), 0700);
         (void)!::symlink((base + "/real").c_str(), dir.c_str());
         return dir;
       },
       false},
      {"a file", [&] {
         const std::string dir = base + "/file";
         std::ofstream(dir) << "x";
         return dir;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.prepare();
    ::setenv("QV_LOCK_DIR", dir.c_str(), 1);
    NamedMutex m("QVTEST");
    EXPECT_EQ(m.Lock(100), c.locks);
    if (c.locks) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::lstat(NamedMutex::LockFilePath("QVTEST").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      m.Unlock();
    }
  }
  // A link planted in place of the lock file is not followed.
  const std::string dir = base + "/new";
  ::setenv("QV_LOCK_DIR", dir.c_str(), 1);
  const std::string target = base + "/victim";
  ::unlink(NamedMutex::LockFilePath("PLANTED").c_str());
  ASSERT_EQ(::symlink(target.c_str(), NamedMutex::LockFilePath("PLANTED").c_str()), 0);
  NamedMutex planted("PLANTED");
  EXPECT_FALSE(planted.Lock(100));
  EXPECT_FALSE(std::filesystem::exists(target));
  ::unsetenv("QV_LOCK_DIR");
  std::filesystem::remove_all(base);
}
