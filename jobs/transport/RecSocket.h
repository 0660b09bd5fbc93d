// CRecSocket: one listening socket of the client (one per bound address). It accepts the print
// server's connections, owns their data sockets and deletes the finished ones at its periodic
// check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jobs/renderer/RendererContract.h"
#include "platform/net/AsyncSocket.h"

class CDataSocket;
struct CClientContext;

class CRecSocket : public platform::AsyncSocket {
 public:
  static constexpr int kBacklog = 50;

  // The connections it accepts work with `context`, which outlives the listener.
  explicit CRecSocket(const CClientContext& context, std::string bindAddress = std::string());
  ~CRecSocket() override;

  // 0 on success, else the error (87 for a port outside 1..65534, or the socket error). A retry
  // passes `logFailure` false so that each failed attempt does not add lines.
  LONG StartListener(bool logFailure = true);
  LONG RestartListener();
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
  const CClientContext& m_context;
  BOOL m_bCreated = FALSE;
  BOOL m_bListening = FALSE;
  std::string m_strBindAddress;
  std::vector<std::unique_ptr<CDataSocket>> m_dataSockets;
  BOOL m_bShuttingDown = FALSE;
  BOOL m_bChecksOff = FALSE;
};
