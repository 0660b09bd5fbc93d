// CPrintSystemReads: reads of the print system on a few threads of their own, so that a print
// system that answers slowly holds up no connection of the loop. Each read runs within one
// scheduler deadline of its arrival (the time it waited for a thread included), or, for work of
// many requests (a reload of every printer), with each call to the print system in its own
// time-out; what it found goes back to the loop of the connection that asked, in order with that
// loop's other work. A stop drops the reads still queued, delivers nothing any more and waits for
// a read in progress up to a deadline; work of many requests (a reload) is of no use once stopped,
// and the stop gives up its print-system requests instead, so that it ends at once. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/text/WinTypes.h"

class CPrintSystemReads {
 public:
  // Hands a task to the loop of the connection that asked.
  using Post = std::function<void(std::function<void()>)>;
  // One read, on a thread of the reads inside the read's scheduler deadline; `inTime` is false
  // when that deadline passed while the read waited for a thread (it must not ask the print
  // system then). Returns what is to run on the asking loop with what it found.
  using Read = std::function<std::function<void()>(bool inTime)>;

  static constexpr std::size_t kDefaultThreads = 4;
  // How long a thread without reads waits for the next before it ends.
  static constexpr std::chrono::seconds kIdleLimit{60};

  // `what` names the reads in log lines ("printer status").
  // How long a read may take: one scheduler deadline in all, or a time-out for each of its calls.
  enum class Timing { OneDeadline, EachCall };

  explicit CPrintSystemReads(const char* what, std::size_t threads = kDefaultThreads,
                             Timing timing = Timing::OneDeadline);
  // Stops and waits for the threads.
  ~CPrintSystemReads();
  CPrintSystemReads(const CPrintSystemReads&) = delete;
  CPrintSystemReads& operator=(const CPrintSystemReads&) = delete;

  // Queues one read; what it returns runs through `post`. FALSE when stopped or no thread could
  // be started (nothing is queued then).
  BOOL Queue(Read read, Post post);
  // On a thread of the reads: waits `pause`, or less when another read is queued or the reads
  // are stopped (TRUE then).
  bool Pause(std::chrono::milliseconds pause);
  // See the class comment; FALSE when a read still runs at the deadline.
  bool Stop(std::chrono::milliseconds deadline);

 private:
  struct State;
  static void ThreadMain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> m_state;
};
