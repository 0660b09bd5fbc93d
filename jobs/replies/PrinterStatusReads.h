// CPrinterStatusReads: printer status reads (command 20) on a few threads of their own, so that a
// print system that answers slowly holds up no connection of the loop. Each read's answer goes back
// to the loop of the connection that asked, in order with its other work, within one scheduler
// deadline of the read's arrival (the time it waited for a thread included). A stop drops the
// reads still queued, delivers nothing any more and waits for a read in progress up to a deadline.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "jobs/replies/AsyncPropertyRequest.h"
#include "platform/text/WinTypes.h"

class CPrinterStatusReads {
 public:
  struct Status {
    BOOL read = FALSE;
    DWORD spooler = 0;
    DWORD list = 0;
  };
  using Done = std::function<void(Status)>;
  // Hands a task to the loop of the connection that asked.
  using Post = std::function<void(std::function<void()>)>;

  static constexpr std::size_t kDefaultThreads = 4;
  // How long a thread without reads waits for the next before it ends.
  static constexpr std::chrono::seconds kIdleLimit{60};

  explicit CPrinterStatusReads(std::shared_ptr<IPrinterPropertySource> source,
                               std::size_t threads = kDefaultThreads);
  // Stops and waits for the threads.
  ~CPrinterStatusReads();
  CPrinterStatusReads(const CPrinterStatusReads&) = delete;
  CPrinterStatusReads& operator=(const CPrinterStatusReads&) = delete;

  // Queues the read of one printer's status; `done` runs through `post` once it is read. FALSE
  // when stopped or no thread could be started (nothing is queued then).
  BOOL Read(int printerId, Post post, Done done);
  // See the class comment; FALSE when a read still runs at the deadline.
  bool Stop(std::chrono::milliseconds deadline);

 private:
  struct State;
  static void ThreadMain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> m_state;
};
