// Test helpers: a private settings store in a fresh directory, and running code in a child process.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/store/Registry.h"

namespace qvtest {

// Points $QV_REGISTRY_DIR at a new empty directory (readable by every user) while it lives.
class TempRegistry {
 public:
  TempRegistry() {
    char pattern[] = "/tmp/qv-registry-XXXXXX";
    m_dir = ::mkdtemp(pattern);
    ::chmod(m_dir.c_str(), 0755);
    ::setenv("QV_REGISTRY_DIR", m_dir.c_str(), 1);
  }
  ~TempRegistry() {
    ::unsetenv("QV_REGISTRY_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
};

// Runs `body` in a forked child and returns its exit code (the body's result), or -1 when it
// did not exit normally.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace qvtest
