// The access log of a private CUPS scheduler (tests/support/private-cupsd.sh), for tests and
// benchmarks that count the requests a piece of the client makes.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace schedulerlog {

// Requests the scheduler in `dir` has answered so far: the lines of its access log, and of a part
// it rotated (a directory kept from before its logs were left whole may hold one).
inline long CountRequests(const std::string& dir) {
  long lines = 0;
  for (const char* name : {"/log/access_log.O", "/log/access_log"}) {
    std::ifstream log(dir + name);
    for (std::string line; std::getline(log, line);) ++lines;
  }
  return lines;
}

// Waits until the scheduler has logged no request for one `period`, at most `rounds` periods;
// the count of its requests then.
inline long WaitUntilQuiet(const std::string& dir, std::chrono::milliseconds period, int rounds) {
  long last = CountRequests(dir);
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(period);
    const long now = CountRequests(dir);
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace schedulerlog
