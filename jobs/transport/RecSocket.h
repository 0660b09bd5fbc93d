// CRecSocket: one listening socket of the client (one per bound address). It accepts the print
// server's connections, owns their data sockets and deletes the finished ones at its periodic
// check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jobs/renderer/RendererContract.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/DescriptorReserve.h"

class CDataSocket;
struct CClientContext;

class CRecSocket : public platform::AsyncSocket {
 public:
  // Connections wait in the kernel until they are accepted; the queue is as long as the system
  // allows, and each accept notification takes at most kAcceptsPerPass of them.
  static constexpr int kBacklog = platform::kMaxListenBacklog;
  static constexpr int kAcceptsPerPass = 64;

  // The connections it accepts work with `context`, which outlives the listener.
  explicit CRecSocket(const CClientContext& context, std::string bindAddress = std::string());
  ~CRecSocket() override;

  // 0 on success, else the error (87 for a port outside 1..65534, or the socket error). A retry
  // passes `logFailure` false so that each failed attempt does not add lines.
  LONG StartListener(bool logFailure = true);
  LONG RestartListener();
  // The periodic check: deletes finished connections, ends those silent beyond
  // "ConnIdleTimeout" before their first command header, and takes up accepting again after it
  // ran out of descriptors.
  void CheckSockets();
  void SetChecksEnabled(BOOL enable) { m_bChecksOff = !enable; }
  void DestroyAllSockets();
  void Close() override;

  void CloseRendererJobs();

  const std::string& GetBindAddress() const { return m_strBindAddress; }
  void SetBindAddress(const std::string& address) { m_strBindAddress = address; }
  BOOL IsListening() const { return m_bListening; }
  std::size_t GetConnectionCount() const { return m_dataSockets.size(); }
  CDataSocket* GetConnection(std::size_t index) const { return m_dataSockets[index].get(); }

 protected:
  void OnAccept(int error) override;

 private:
  // Accepts one connection; FALSE when no further one should be tried in this pass.
  BOOL AcceptOne();
  // No descriptor left: accepting waits for the next check, with one log line per check.
  void BackOffAccepting(int error);
  void EndSilentConnections();
  void DeleteFinishedSockets();

  const CClientContext& m_context;
  BOOL m_bCreated = FALSE;
  BOOL m_bBackOffLogged = FALSE;
  // Enough for the back-off's log line when no descriptor is left.
  platform::DescriptorReserve m_logReserve{3};
  BOOL m_bListening = FALSE;
  std::string m_strBindAddress;
  std::vector<std::unique_ptr<CDataSocket>> m_dataSockets;
  BOOL m_bShuttingDown = FALSE;
  BOOL m_bChecksOff = FALSE;
};
