/*
 * Starts a program through a forked child that calls posix_spawn with a new session and /dev/null
 * as descriptors 0 to 2, then exits; the caller waits only for that child and reads the spawn's
 * result from its exit status.
 */
#include "platform/system/DetachedProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/SpawnAttributes.h"

extern char** environ;

namespace platform {

bool StartDetachedProgram(const std::vector<std::string>& argv, int& error) {
  error = 0;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    error = EINVAL;
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const SpawnAttributes attributes(POSIX_SPAWN_SETSID);

  // An intermediate child starts the program and ends at once: the program is then nobody's
  // child here, and the intermediate's exit status carries the start's result.
  const pid_t middle = fork();
  if (middle == 0) {
    pid_t pid = 0;
    const int result = posix_spawn(&pid, args[0], &actions, attributes.Get(), args.data(), environ);
    // posix_spawn returns an error number; 1 to 255 fits an exit status, so ENOENT (2) becomes
    // exit 2 and then `error` 2 in the parent, and anything else reads as success.
    _exit(result > 0 && result < 256 ? result : 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (middle < 0) {
    error = errno;
    return false;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
  // A child ended by a signal has no exit status to read and is reported as ECHILD.
  if (!WIFEXITED(status)) {
    error = ECHILD;
    return false;
  }
  error = WEXITSTATUS(status);
  return error == 0;
}

}  // namespace platform
