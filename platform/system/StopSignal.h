// The stop request of a program: SIGTERM (from the service manager) and SIGINT (Ctrl-C). Both are
// held from the very start, so that a stop that comes during the start-up waits instead of killing
// the process, and reach the program's message loop through a descriptor it watches.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

class MessageLoop;

class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal() { Close(); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Holds the stop signals for the calling thread and the threads it starts afterwards: call it
  // before any other thread exists.
  static void Hold();

  // Holds the signals and watches for them in `loop`: `onStop` runs on the loop's thread with the
  // signal's number, once for each stop (a stop held since the start comes first). False when the
  // descriptor cannot be had.
  bool Watch(MessageLoop& loop, std::function<void(int signal)> onStop);
  // Ends the watch; stops that come afterwards stay held.
  void Close();

 private:
  int m_fd = -1;
  MessageLoop* m_loop = nullptr;
  std::uint64_t m_watch = 0;
};

}  // namespace platform
