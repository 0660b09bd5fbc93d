// CDataSocket: one connection of the print server, with the protocol engine it owns: accepted by
// a listener, or made out to the gateway (the connection service), which relays the server's
// connection after the client's login. Received bytes go to the engine in pieces of at most 511
// bytes; what the engine sends is queued when the socket cannot take it now and sent, in order,
// when it can.
#pragma once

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
  // The progress time-out, at each check (`now` in seconds, `limit` "ConnIdleTimeout"): while
  // the connection waits for its peer (to take what was sent, or to send what the engine waits
  // for), the peer must within `limit` seconds move it on, by completing what it sends or by
  // moving at least kProgressBytes; otherwise the connection is ended at once (with a reset when
  // the peer has not taken everything sent) and TRUE is returned. A gateway connection waiting
  // for its first command is left to its keep-alive probes.
  BOOL CheckProgress(std::int64_t now, DWORD limit);

  // The connection to the gateway. A gateway connection logs in with its client ID and key
  // (u32 little-endian each), waits for the gateway's answer, then serves the print protocol;
  // while the first command header is awaited it probes the gateway with 0xFB, and a connection
  // that closes or fails is replaced by a new one (through the core's ConnectToGateway).

  // Makes this socket a gateway connection with `info` and `idleTimeout` seconds (0: none).
  void SetConnSvcMode(const ConnSvcInfo& info, int idleTimeout);
  // Ends the gateway mode: the socket's close and its deletion ask for no replacement.
  void ClearConnSvcMode() { m_bConnSvc = FALSE; }
  // Starts one connect to the gateway, each attempt on a fresh system socket. 0, or the error
  // that OnConnect then also receives.
  int ConnectCSvc();
  // The periodic check of a gateway connection at `now` seconds with "ConnKeepAlive"
  // `keepAlive` (0: none configured): retry rounds, the login's time-out, the keep-alive probe
  // and the idle time-out.
  void CheckConnSvc(std::int64_t now, DWORD keepAlive);
  // Ends the link without a replacement (the core's StopConnections).
  void DropConnSvc();
  // This new connection replaces `model`, which ends. A model that never showed the link to work
  // (no command came through it, no probe was answered) was a failed attempt of its connect
  // round: this one continues the round, as after a failed connect (the next attempt at the next
  // check, the next round after "ConnWait", or given up without one). Otherwise it connects at
  // once.
  void ContinueRound(const CDataSocket& model);
  void OnGatewayLoginAccepted() override;
  void AbortConnSvc(BOOL rejected) override;

  const ConnSvcInfo& GetConnSvcInfo() const { return m_connSvc; }
  const std::string& GetServer() const { return m_connSvc.m_strConnServer; }
  DWORD GetClientId() const { return m_connSvc.m_nConnUID; }
  // The login has been sent and the gateway's answer is outstanding.
  BOOL IsAwaitingAck0() const { return m_bAwaitingAck0; }
  void SetAwaitingAck0(BOOL awaiting) { m_bAwaitingAck0 = awaiting; }
  // A connect is due at a later check: the next attempt of a round, or the next round.
  BOOL IsReconnectPending() const { return m_bReconnectPending; }
  void SetReconnectPending(BOOL pending) { m_bReconnectPending = pending; }
  // The loop of the thread that made the socket: what the socket posts to itself (its queued
  // connect event, bytes sent from another thread) runs there.
  platform::MessageLoop* GetSocketWnd() const { return m_pSocketWnd; }

  static constexpr int kConnectAttempts = 3;
  // "ConnKeepAlive" that the login's time-out uses when none is configured.
  static constexpr DWORD kDefaultAck0Timeout = 20;

  static constexpr int kReceiveSize = 511;
  // The socket is read this much at a time; the engine gets it in pieces of kReceiveSize.
  static constexpr int kReadSize = 128 * kReceiveSize;
  // At most this many unread bytes are dropped when the socket is closed.
  static constexpr std::size_t kMaxDiscardedOnClose = 256 * 1024;
  // Bytes moved per time-out that count as progress also when the state stays the same (a large
  // packet, a spool file, an answer the peer reads slowly).
  static constexpr std::size_t kProgressBytes = 4096;
  // What all connections together may hold of answers their peers have not taken yet.
  static constexpr std::size_t kDefaultPendingLimit = std::size_t{64} << 20;

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
  void OnConnect(int error) override;

 private:
  // The connection-service part of the peer's close: a replacement unless the mode says no.
  void ReconnectOnClose();
  // One attempt of the connect round failed (`what`: how, naming the gateway): one line on stderr
  // with what follows (the next attempt, the next round, or none).
  void AttemptFailed(const std::string& what);
  // "server:port" of the gateway.
  std::string GatewayName() const;
  // The socket's id in hexadecimal, as the log's "(DataS 0x...)" gives it.
  std::string HexId() const;
  // Takes the gateway's answers to the keep-alive probe off the front of received bytes while
  // the first command is awaited.
  void OnGatewayBytes(const BYTE*& data, UINT& size);
  // OnConnect(error) as a queued event of this socket, also when it has no system socket.
  void PostConnectEvent(int error);
  void ReportState(BOOL show, int state, const std::string& tipSuffix = std::string(),
                   const char* stateName = nullptr);
  std::int64_t NowSeconds() const;
  // Sends queued bytes; FALSE when the connection failed.
  BOOL Flush();
  void FinishFlush();
  // Holds the queue's bytes in the context's budget of unsent answers; FALSE (the queue dropped
  // and the connection ending) when they do not fit.
  BOOL HoldPending();
  // Empties the queue, gives its memory back and nothing more is sent.
  void DropPending();
  // The engine waits for the peer, or the peer has not taken everything sent.
  BOOL IsWaitingForPeer() const;
  // Hands `count` bytes to the engine in pieces of at most kReceiveSize, until it pauses or the
  // connection closes; returns how many it took.
  std::size_t Deliver(const BYTE* data, std::size_t count);

  const CClientContext& m_context;
  platform::MessageLoop* m_pSocketWnd;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  BOOL m_bConnSvc = FALSE;
  const DWORD m_dwId;
  std::string m_pending;
  std::size_t m_pendingOffset = 0;
  // Bytes of m_pending held in the context's budget.
  std::size_t m_nPendingHeld = 0;
  // The progress time-out: since when the connection waits for its peer, in which engine state,
  // and the bytes received and sent since.
  std::int64_t m_nProgressMark = 0;
  int m_nStateAtMark = -1;
  std::size_t m_nReceivedSinceMark = 0;
  std::size_t m_nSentSinceMark = 0;
  // Bytes sent and not taken by the peer at the mark: in the kernel, and anywhere.
  std::size_t m_nKernelAtMark = 0;
  BOOL m_bUnsentAtMark = FALSE;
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
  // A command came through this connection, or the gateway answered a probe.
  BOOL m_bLinkWorked = FALSE;
  // Why this client closed the connection to the gateway itself; empty when the gateway ended it.
  std::string m_strClosedBecause;
  BOOL m_bReconnectPending = FALSE;
  int m_nRetries = kConnectAttempts;
  BOOL m_bAwaitingAck0 = FALSE;
  // A connect is under way (its OnConnect has not come yet).
  BOOL m_bConnecting = FALSE;
  // The system socket has had a connect attempt: the next attempt takes a fresh one.
  BOOL m_bConnectTried = FALSE;
};
