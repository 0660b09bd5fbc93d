// CPrinterStatusReads: printer status reads (command 20) on the print-system reads' threads
// (CPrintSystemReads), so that a print system that answers slowly holds up no connection of the
// loop. Each read's answer goes back to the loop of the connection that asked, in order with its
// other work, within one scheduler deadline of the read's arrival (the time it waited for a thread
// included). A stop drops the reads still queued, delivers nothing any more and waits for a read
// in progress up to a deadline. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "jobs/output/PrintSystemReads.h"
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
  using Post = CPrintSystemReads::Post;

  explicit CPrinterStatusReads(std::shared_ptr<IPrinterPropertySource> source,
                               std::size_t threads = CPrintSystemReads::kDefaultThreads);
  CPrinterStatusReads(const CPrinterStatusReads&) = delete;
  CPrinterStatusReads& operator=(const CPrinterStatusReads&) = delete;

  // Queues the read of one printer's status; `done` runs through `post` once it is read. FALSE
  // when stopped or no thread could be started (nothing is queued then).
  BOOL Read(int printerId, Post post, Done done);
  // See the class comment; FALSE when a read still runs at the deadline.
  bool Stop(std::chrono::milliseconds deadline) { return m_reads.Stop(deadline); }

 private:
  std::shared_ptr<IPrinterPropertySource> m_source;
  // Last: its threads end before the source goes.
  CPrintSystemReads m_reads;
};
