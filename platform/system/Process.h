// Running another program and waiting for it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (looked up in PATH when it has no '/') with the arguments, without a shell, and
// waits for it. Returns its exit status, or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& argv);
// The same, with what the program writes to its standard output and standard error kept in
// `output` (its first 4 KiB; the rest is read and dropped) instead of going to this process's.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// The absolute path of the running program.
std::string GetProgramPath();

// Ends the process at once with `code`: no exit handlers, no destructors, no waiting for threads.
[[noreturn]] void ExitNow(int code);

}  // namespace platform
