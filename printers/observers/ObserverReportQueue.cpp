/*
 * Merges added, removed and changed-printer reports into one batch and says when it falls due,
 * with the caller supplying every time. Note stamps the batch's first and latest report, Deadline
 * derives the due time from both, and TakeDue hands the batch out and empties the queue.
 */
#include "printers/observers/ObserverReportQueue.h"

#include <algorithm>

void CObserverReportQueue::Note(TimePoint now) {
  if (m_batch.Empty()) m_first = now;
  m_last = now;
}

void CObserverReportQueue::Added(TimePoint now) {
  Note(now);
  m_batch.added = true;
}

void CObserverReportQueue::Removed(TimePoint now) {
  Note(now);
  m_batch.removed = true;
}

bool CObserverReportQueue::Changed(const PrinterChangeInfo& change, TimePoint now) {
  for (PrinterChangeInfo& queued : m_batch.changes) {
    if (queued.id == change.id && queued.name == change.name) {
      if (!change.newName.empty()) queued.newName = change.newName;
      return false;
    }
  }
  Note(now);
  m_batch.changes.push_back(change);
  return true;
}

std::optional<CObserverReportQueue::TimePoint> CObserverReportQueue::Deadline() const {
  if (m_batch.Empty()) return std::nullopt;
  // First report at 0 s, latest at 27 s, 6 s quiet period: min(33 s, 30 s) gives 30 s.
  return std::min(m_last + m_quietPeriod, m_first + kLongestPeriod);
}

CObserverReportQueue::Batch CObserverReportQueue::TakeDue(TimePoint now) {
  const std::optional<TimePoint> deadline = Deadline();
  if (!deadline || now < *deadline) return {};
  Batch due = std::move(m_batch);
  // A moved-from vector is left in an unspecified state, so the batch is reset explicitly.
  m_batch = Batch{};
  return due;
}
