/*
 * Starts programs with posix_spawnp, which searches PATH, passing this process's environment and
 * the attributes a SpawnAttributes object gives, then reaps them with waitpid. Start builds the
 * argument array and WaitFor turns the wait status into an exit code. The capturing RunProgram
 * also gives the child a pipe as its standard output and error and drains it until the child
 * closes it.
 */
#include "platform/system/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/system/SpawnAttributes.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kMaxOutput = 4096;

// Starts the program with `actions` applied to its descriptors; its pid, or -1.
pid_t Start(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The strings stay alive in `argv` until posix_spawnp returns, so pointers into them are enough.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const SpawnAttributes attributes;
  if (posix_spawnp(&pid, args[0], actions, attributes.Get(), args.data(), environ) != 0) return -1;
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal that interrupts the wait restarts it; any other failure, such as the child already
    // reaped, gives -1.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = Start(argv, nullptr);
  return pid < 0 ? -1 : WaitFor(pid);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of the spawned program; the dup2 copies made onto
  // descriptors 1 and 2 do not carry the flag.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  const pid_t pid = Start(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never return 0 after the child exits.
  close(pipeEnds[1]);
  if (pid < 0) {
    close(pipeEnds[0]);
    return -1;
  }
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past 4096 bytes so the child never blocks on a full pipe; once output holds
    // 4096 bytes the length appended is min(n, 0) = 0.
    output->append(buffer, std::min(static_cast<std::size_t>(n), kMaxOutput - std::min(kMaxOutput, output->size())));
  }
  close(pipeEnds[0]);
  return WaitFor(pid);
}

std::string GetProgramPath() {
  char path[PATH_MAX];
  // readlink does not add a terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<std::size_t>(n));
}

void ExitNow(int code) { _exit(code); }

}  // namespace platform
