#include "platform/loop/NamedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
