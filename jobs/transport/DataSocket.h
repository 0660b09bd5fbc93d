// CDataSocket: one accepted connection of the print server, with the protocol engine it owns.
// Received bytes go to the engine in pieces of at most 511 bytes; what the engine sends is
// queued when the socket cannot take it now and sent, in order, when it can.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/protocol/DataComm.h"
#include "platform/net/AsyncSocket.h"
#include "platform/loop/MessageLoop.h"

class CDataSocket : public CDataComm, public platform::AsyncSocket {
 public:
  // The engine works with `context`, which outlives the socket.
  explicit CDataSocket(const CClientContext& context);
  ~CDataSocket() override;

  BOOL IsConnSvcMode() override { return m_bConnSvc; }
  // Closes the connection once everything queued has been sent (at once when nothing is).
  void Disconnect() override;
  // Takes all bytes: sends what the socket takes now and queues the rest. -1 when the
  // connection has failed or is closed. Called from another thread (a message box's), the bytes
  // are handed to the socket's own thread and sent there in order.
  int Send(const void* data, int length) override;
  BOOL GetPeerAddress(std::string& out) override;
  void PauseReceive(BOOL pause) override;
  void Close() override;

  DWORD GetId() const { return m_dwId; }
  // Bytes accepted by Send but not yet taken by the socket.
  std::size_t GetPendingSendSize() const { return m_pending.size() - m_pendingOffset; }
  // The engine's work is over and nothing waits to be sent: the check may delete the socket.
  BOOL IsDone() const;

  static constexpr int kReceiveSize = 511;
  static constexpr int kPiecesPerEvent = 128;
  // At most this many unread bytes are dropped when the socket is closed.
  static constexpr std::size_t kMaxDiscardedOnClose = 256 * 1024;

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;

 private:
  // Sends queued bytes; FALSE when the connection failed.
  BOOL Flush();
  void FinishFlush();

  const CClientContext& m_context;
  platform::MessageLoop* m_pOwner;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  BOOL m_bConnSvc = FALSE;
  const DWORD m_dwId;
  std::string m_pending;
  std::size_t m_pendingOffset = 0;
  BOOL m_bSendFailed = FALSE;
  // What to do once the queue is empty.
  BOOL m_bCloseAfterFlush = FALSE;
  BOOL m_bShutdownAfterFlush = FALSE;
  BOOL m_bCloseHandled = FALSE;
  BOOL m_bReceivePaused = FALSE;
};
