// CServiceCommands: the command handlers the service program installs in its protocol engines,
// beyond the replies: the print-out of command 1's spool file through the connection's print
// output, and the hand-over of spool files that could not be deleted.
#pragma once

#include <functional>
#include <string>

#include "jobs/replies/ReplyCommands.h"

class CServiceCommands : public CReplyCommands {
 public:
  BOOL CanPrintSpoolFile() override { return TRUE; }
  void PrintSpoolFile(CProto& proto, const std::string& path) override;
};
