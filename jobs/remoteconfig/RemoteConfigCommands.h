// CRemoteConfigCommands: commands 240 (send the configuration), 241 (replace it) and 242 (reload
// the printers) on one connection. The exchange uses the connection's own receive and send
// paths: the archive of 240 is queued on the connection at once; the archive of 241 is collected
// as it arrives, within the archive's size bound and a bound on all archives being received, read
// on piece by piece (nothing is read twice) and applied once it reads complete. A peer that stays
// silent for kSilenceSeconds in the middle of 241 is cut off with nothing applied. The reload of
// 242 runs on the context's printer-list reload thread where there is one, so that a print system
// that does not answer holds up only the connection that asked; its text follows the
// acknowledgement once the reload is done, unless the connection has gone by then.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>

#include "jobs/remoteconfig/RemoteConfigHost.h"
#include "platform/text/WinTypes.h"

class CProto;

class CRemoteConfigCommands {
 public:
  static constexpr int kSilenceSeconds = 30;
  // The bytes of all configurations being received at once: two at the archive's bound.
  static constexpr std::size_t kMaxBytesInAll = std::size_t{32} << 20;

  explicit CRemoteConfigCommands(IRemoteConfigHost& host) : m_host(host) {}

  // After the version check.
  void Start(CProto& proto, DWORD command);
  void Receive(CProto& proto, const BYTE* data, UINT length);
  // The periodic check: the silence cut-off.
  void OnCheck(CProto& proto);
  // A reload of the connection is still under way: its text is still to come.
  BOOL IsAnswerPending(const CProto& proto) const;
  // The connection's engine is being destroyed: its reloads answer no one.
  void OnProtoDestroyed(const CProto& proto);

 private:
  // The reloads under way, by connection, on the connections' thread only. The token of an entry
  // expires with the connection's engine.
  struct Rereads {
    struct Entry {
      int count = 0;
      std::shared_ptr<int> token = std::make_shared<int>(0);
    };
    std::map<const CProto*, Entry> byConnection;
  };

  void TryApply(CProto& proto);
  void Reread(CProto& proto);

  IRemoteConfigHost& m_host;
  // Held by the connections' uploads, which may end after this object.
  std::shared_ptr<std::atomic<std::size_t>> m_bytesInAll = std::make_shared<std::atomic<std::size_t>>(0);
  // Held by the answers on their way back too.
  std::shared_ptr<Rereads> m_rereads = std::make_shared<Rereads>();
};
