// CRemoteConfigCommands: commands 240 (send the configuration), 241 (replace it) and 242 (reload
// the printers) on one connection. The exchange uses the connection's own receive and send
// paths: the archive of 240 is queued on the connection at once; the archive of 241 is collected
// as it arrives, within the archive's size bound, and applied once it reads complete. A peer that
// stays silent for kSilenceSeconds in the middle of 241 is cut off with nothing applied.
#pragma once

#include "jobs/remoteconfig/RemoteConfigHost.h"
#include "platform/text/WinTypes.h"

class CProto;

class CRemoteConfigCommands {
 public:
  static constexpr int kSilenceSeconds = 30;

  explicit CRemoteConfigCommands(IRemoteConfigHost& host) : m_host(host) {}

  // After the version check.
  void Start(CProto& proto, DWORD command);
  void Receive(CProto& proto, const BYTE* data, UINT length);
  // The periodic check: the silence cut-off.
  void OnCheck(CProto& proto);

 private:
  void TryApply(CProto& proto);

  IRemoteConfigHost& m_host;
};
