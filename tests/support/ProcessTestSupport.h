// Runs programs of the build, and shell commands, as child processes in tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/SpawnAttributes.h"

extern char** environ;

namespace proctest {

// Starts args[0] with the test's environment; its standard output (and, with `bothStreams`, its
// standard error) goes to `outputPath`, truncated unless `append`. Returns the pid, -1 on failure.
inline pid_t Spawn(std::vector<std::string> args, const std::string& outputPath, bool append,
                   bool bothStreams) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (bothStreams) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts with no signal blocked and every signal at its default, whatever the test's
  // thread blocks or handles (a program started in the test blocks SIGTERM for its own loop).
  const platform::SpawnAttributes attributes;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, attributes.Get(), argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `command` with the shell; its exit code, -1 when it did not exit.
inline int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace proctest
