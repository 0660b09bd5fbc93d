// CDataSocket: one connection of the print server, with the protocol engine it owns: accepted by
// a listener, or made out to the gateway (the connection service), which relays the server's
// connection after the client's login. Received bytes go to the engine in pieces of at most 511
// bytes; what the engine sends is queued when the socket cannot take it now and sent, in order,
// when it can.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/config/QVConnInfo.h"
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
  BOOL GetEndpoints(platform::TcpEndpoints& out) override;
  void PauseReceive(BOOL pause) override;
  void Close() override;

  DWORD GetId() const { return m_dwId; }
  // Bytes accepted by Send but not yet taken by the socket.
  std::size_t GetPendingSendSize() const { return m_pending.size() - m_pendingOffset; }
  // The engine's work is over and nothing waits to be sent: the check may delete the socket.
  BOOL IsDone() const;
  // The engine still waits for the peer's first command header.
  BOOL IsWaitingForFirstCommand() const;
  std::chrono::steady_clock::time_point GetCreatedAt() const { return m_createdAt; }

  // The connection to the gateway. A gateway connection logs in with its client ID and key
  // (u32 little-endian each), waits for the gateway's answer, then serves the print protocol;
  // while the first command header is awaited it probes the gateway with 0xFB, and a connection
  // that closes or fails is replaced by a new one (through the core's ConnectToGateway).

  // Makes this socket a gateway connection with `info` and `idleTimeout` seconds (0: none).
  void SetConnSvc(const ConnSvcInfo& info, int idleTimeout);
  // Starts one connect to the gateway, each attempt on a fresh system socket. 0, or the error
  // that OnConnect then also receives.
  int ConnectCSvc();
  // The periodic check of a gateway connection at `now` seconds with "ConnKeepAlive"
  // `keepAlive` (0: none configured): retry rounds, the login's time-out, the keep-alive probe
  // and the idle time-out.
  void CheckConnSvc(std::int64_t now, DWORD keepAlive);
  // Ends the link without a replacement (the core's StopConnections).
  void DropConnSvc();
  void OnGatewayLoginAccepted() override;
  void AbortConnSvc(BOOL rejected) override;

  const ConnSvcInfo& GetConnSvcInfo() const { return m_connSvc; }
  const std::string& GetServer() const { return m_connSvc.m_strConnServer; }
  DWORD GetClientId() const { return m_connSvc.m_nConnUID; }
  BOOL IsAwaitingAck0() const { return m_bAwaitingAck0; }
  void SetAwaitingAck0(BOOL awaiting) { m_bAwaitingAck0 = awaiting; }
  void SetConnSvcMode() { m_bConnSvc = TRUE; }
  void ClearConnSvcMode() { m_bConnSvc = FALSE; }
  void SetReconnectPending() { m_bReconnectPending = TRUE; }
  BOOL IsReconnectPending() const { return m_bReconnectPending; }
  BOOL IsConnecting() const { return m_bConnecting; }
  platform::MessageLoop* GetSocketWnd() const { return m_pOwner; }

  static constexpr int kConnectAttempts = 3;
  // "ConnKeepAlive" that the login's time-out uses when none is configured.
  static constexpr DWORD kDefaultAck0Timeout = 20;

  static constexpr int kReceiveSize = 511;
  // The socket is read this much at a time; the engine gets it in pieces of kReceiveSize.
  static constexpr int kReadSize = 128 * kReceiveSize;
  // At most this many unread bytes are dropped when the socket is closed.
  static constexpr std::size_t kMaxDiscardedOnClose = 256 * 1024;

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
  void OnConnect(int error) override;

 private:
  // The connection-service part of the peer's close: a replacement unless the mode says no.
  void ReconnectOnClose();
  // OnConnect(error) as a queued event of this socket, also when it has no system socket.
  void PostConnectEvent(int error);
  void ReportState(BOOL show, int state, const std::string& tipSuffix = std::string(),
                   const char* stateName = nullptr);
  std::int64_t NowSeconds() const;
  // Sends queued bytes; FALSE when the connection failed.
  BOOL Flush();
  void FinishFlush();
  // Hands `count` bytes to the engine in pieces of at most kReceiveSize, until it pauses or the
  // connection closes; returns how many it took.
  std::size_t Deliver(const BYTE* data, std::size_t count);

  const CClientContext& m_context;
  platform::MessageLoop* m_pOwner;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  BOOL m_bConnSvc = FALSE;
  const DWORD m_dwId;
  const std::chrono::steady_clock::time_point m_createdAt = std::chrono::steady_clock::now();
  std::string m_pending;
  std::size_t m_pendingOffset = 0;
  BOOL m_bSendFailed = FALSE;
  // What to do once the queue is empty.
  BOOL m_bCloseAfterFlush = FALSE;
  BOOL m_bShutdownAfterFlush = FALSE;
  BOOL m_bCloseHandled = FALSE;
  BOOL m_bReceivePaused = FALSE;
  // Bytes read from the socket that the engine has not taken yet because it paused.
  std::string m_held;
  std::size_t m_heldOffset = 0;

  // The connection-service record and state.
  ConnSvcInfo m_connSvc;
  int m_nIdleTimeout = 0;
  // Start of the current wait between rounds; long ago until a round has failed.
  std::int64_t m_nNextReconnect = INT64_MIN / 2;
  std::int64_t m_nLoginTime = 0;
  BOOL m_bAytAnswered = TRUE;
  BOOL m_bReconnectPending = FALSE;
  int m_nRetries = kConnectAttempts;
  BOOL m_bAwaitingAck0 = FALSE;
  // A connect is under way (its OnConnect has not come yet).
  BOOL m_bConnecting = FALSE;
  // The system socket has had a connect attempt: the next attempt takes a fresh one.
  BOOL m_bConnectTried = FALSE;
};
