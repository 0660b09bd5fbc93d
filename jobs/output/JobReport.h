// The one line that stderr (the journal under systemd) and the debug log get for each print job
// once it has ended: who sent it, which printer it went to, the CUPS job, its size and its result.
#pragma once

#include <cstdint>
#include <string>

// Where a job's output went, as its print output knows it.
struct PrintJobTarget {
  // The printer the server's ID was matched to; an empty name when none was found.
  int printerId = -1;
  std::string printerName;
  // The CUPS job of the output (0: none was started).
  int spoolerJobId = 0;
  // The output went into a file that the output queue prints later, as a CUPS job of its own.
  bool queuedFile = false;
  // Job data written to the output (decompressed); a job's line counts what arrived instead.
  std::uint64_t bytes = 0;
  // The printer for the server's ID was looked up; false while the job has not come that far.
  bool lookedUp = false;
  // The hold its queue keeps the CUPS job under once its document is whole (job-hold-until);
  // empty when it prints at once.
  std::string queueHold;
};

class CJobReport {
 public:
  // A new job from `peer` (empty for a virtual channel) for the printer ID the server named.
  void Start(const std::string& peer, int requestedPrinterId);
  bool IsStarted() const { return m_bStarted; }
  // Job data (decompressed) that arrived, whatever became of it: the line's count.
  void AddBytes(std::uint64_t count) { m_nBytes += count; }
  void SetTarget(const PrintJobTarget& target) { m_target = target; }
  // The renderer prints the job: there is no CUPS job of the client's own.
  void SetViaRenderer() { m_bViaRenderer = true; }
  // Writes the job's line with `result`, once: later calls do nothing until the next Start.
  void Finish(const char* result);
  // The result of a raw job whose whole data reached its output: printed, held by its queue (with
  // the hold), or its output file queued for printing.
  static std::string OutputResult(const PrintJobTarget& target);
  // The result of a job whose whole data had come when the client stopped, before its output had
  // it.
  static constexpr const char* kStoppedFirst = "not printed: the client stopped first";
  // The line as it is written, without the program's name.
  std::string FormatLine(const char* result) const;

 private:
  bool m_bStarted = false;
  bool m_bViaRenderer = false;
  std::string m_strPeer;
  int m_nRequestedPrinterId = -1;
  std::uint64_t m_nBytes = 0;
  PrintJobTarget m_target;
};
