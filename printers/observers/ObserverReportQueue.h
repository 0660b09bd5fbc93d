// The reports of the printer observation collected for one quiet period: whether printers were
// added or removed, and the changed printers in the order of their first report. A period ends
// 6 s after its last new report, and at the latest 30 s after its first, so a print system that
// keeps changing still gets its changes delivered. The caller passes the time.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "printers/observers/ObserverListeners.h"

class CObserverReportQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kQuietPeriod{6000};
  static constexpr std::chrono::milliseconds kLongestPeriod{30000};

  explicit CObserverReportQueue(std::chrono::milliseconds quietPeriod = kQuietPeriod) : m_quietPeriod(quietPeriod) {}

  struct Batch {
    bool added = false;
    bool removed = false;
    std::vector<PrinterChangeInfo> changes;
    bool Empty() const { return !added && !removed && changes.empty(); }
  };

  void Added(TimePoint now);
  void Removed(TimePoint now);
  // A change of a printer already queued under the same ID and name is merged into it (a new
  // name replaces the queued one) and does not prolong the period. True when it was queued.
  bool Changed(const PrinterChangeInfo& change, TimePoint now);

  // When the current period ends; empty while nothing is collected.
  std::optional<TimePoint> Deadline() const;
  // Everything collected, when the period has ended at `now`; the queue is then empty.
  Batch TakeDue(TimePoint now);

 private:
  void Note(TimePoint now);

  std::chrono::milliseconds m_quietPeriod;
  Batch m_batch;
  TimePoint m_first{};
  TimePoint m_last{};
};
