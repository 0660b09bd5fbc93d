// CServiceCommands: the command handlers the service program installs in its protocol engines,
// beyond the replies: the print-out of command 1's spool file through the connection's print
// output, and the hand-over of spool files that could not be deleted.
#pragma once

#include <functional>
#include <string>

#include "jobs/output/SpoolPrintWorkers.h"
#include "jobs/replies/ReplyCommands.h"

class CServiceCommands : public CReplyCommands {
 public:
  BOOL CanPrintSpoolFile() override { return TRUE; }
  // Extracts and prints on a thread of its own; the connection is not held up.
  void PrintSpoolFile(CProto& proto, const std::string& path) override;
  // The service stops: print-outs still running end unprinted; waits for them.
  void StopSpoolPrints() { m_spoolPrints.StopAll(); }
  std::size_t GetRunningSpoolPrints() { return m_spoolPrints.GetRunningCount(); }

 private:
  CSpoolPrintWorkers m_spoolPrints;
};
