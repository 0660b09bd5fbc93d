// Starting a program that outlives its starter: it runs in a session of its own with its standard
// input and output on /dev/null, its signals at their defaults, and it is not the starter's
// child, so the starter never has to wait for it (no zombie) and its own signal handling stays
// as it is.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the program at the absolute path `argv[0]` with `argv`. False with errno in `error`
// when it could not be started (no such program, not executable, no process left).
bool StartDetachedProgram(const std::vector<std::string>& argv, int& error);

}  // namespace platform
