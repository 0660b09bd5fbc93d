#include "jobs/output/JobReport.h"

#include "foundation/log/DebugLog.h"
#include "foundation/log/LogText.h"

void CJobReport::Start(const std::string& peer, int requestedPrinterId) {
  *this = CJobReport();
  m_bStarted = true;
  m_strPeer = peer;
  m_nRequestedPrinterId = requestedPrinterId;
}

std::string CJobReport::FormatLine(const char* result) const {
  // Peer addresses and printer names come from outside: escaped, they cannot forge lines.
  std::string line = "Job from " + (m_strPeer.empty() ? std::string("a virtual channel") : EscapeForLog(m_strPeer));
  if (!m_target.lookedUp) {
    // The job ended before its printer was opened.
    line += ": printer ID " + std::to_string(m_nRequestedPrinterId) + " (not opened)";
  } else if (m_target.printerName.empty()) {
    line += ": printer ID " + std::to_string(m_nRequestedPrinterId) + " (no printer found)";
  } else {
    line += ": printer ID " + std::to_string(m_target.printerId) + " \"" + EscapeForLog(m_target.printerName) + "\"";
  }
  if (m_target.spoolerJobId > 0)
    line += ", CUPS job " + std::to_string(m_target.spoolerJobId);
  else if (m_bViaRenderer)
    line += ", CUPS job by the renderer";
  else if (m_target.queuedFile)
    line += ", CUPS job once the queued output file prints";
  else
    line += ", no CUPS job";
  line += ", " + std::to_string(m_nBytes) + " bytes: " + result;
  return line;
}

std::string CJobReport::OutputResult(const PrintJobTarget& target) {
  if (target.queuedFile) return "output file queued for printing";
  if (target.queueHold.empty()) return "printed";
  // An operator releases a job held "indefinite"; the others print when their time comes.
  return "held by its queue until " +
         (target.queueHold == "indefinite" ? std::string("an operator releases it") : EscapeForLog(target.queueHold));
}

void CJobReport::Finish(const char* result) {
  if (!m_bStarted) return;
  m_bStarted = false;
  LogNotice("Job", "%s", FormatLine(result).c_str());
}
