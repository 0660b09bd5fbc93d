/*
 * Read wraps one status query as a job for the print-system reads; the job runs the query on a
 * worker and returns the call that reports its result through post.
 */
#include "jobs/replies/PrinterStatusReads.h"

#include <utility>

CPrinterStatusReads::CPrinterStatusReads(std::shared_ptr<IPrinterPropertySource> source, std::size_t threads)
    : m_source(std::move(source)), m_reads("printer status", threads) {}

BOOL CPrinterStatusReads::Read(int printerId, Post post, Done done) {
  if (!m_source) return FALSE;
  return m_reads.Queue(
      [source = m_source, printerId, done = std::move(done)](bool inTime) -> std::function<void()> {
        Status status;
        // When inTime is false, the source is not queried and done receives read as FALSE.
        if (inTime) status.read = source->GetPrinterStatus(printerId, status.spooler, status.list);
        return [done, status]() { done(status); };
      },
      std::move(post));
}
