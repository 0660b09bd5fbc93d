// CServiceCommands: the command handlers the service program installs in its protocol engines,
// beyond the replies: the print-out of command 1's spool file through the connection's print
// output, the hand-over of spool files that could not be deleted, and the remote configuration
// (commands 240 to 242) once the core has installed its host.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "jobs/output/SpoolPrintWorkers.h"
#include "jobs/remoteconfig/RemoteConfigCommands.h"
#include "jobs/replies/ReplyCommands.h"

class CServiceCommands : public CReplyCommands {
 public:
  BOOL CanPrintSpoolFile() override { return TRUE; }
  // Extracts and prints on a thread of its own; the connection is not held up.
  void PrintSpoolFile(CProto& proto, const std::string& path, CSpoolSpace::Reservation room) override;
  // The service stops: print-outs still running end unprinted; waits for them.
  void StopSpoolPrints() { m_spoolPrints.StopAll(); }

  // Null: commands 240 to 242 are refused.
  void SetRemoteConfigHost(IRemoteConfigHost* host);
  void RemoteConfiguration(CProto& proto, DWORD command) override;
  void ReceiveConfiguration(CProto& proto, const BYTE* data, UINT length) override;
  void OnCheck(CProto& proto) override;
  BOOL IsAnswerPending(const CProto& proto) const override;
  void OnProtoDestroyed(CProto& proto) override;

 private:
  CSpoolPrintWorkers m_spoolPrints;
  std::unique_ptr<CRemoteConfigCommands> m_pRemoteConfig;
};
