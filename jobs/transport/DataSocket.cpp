#include "jobs/transport/DataSocket.h"

#include <algorithm>
#include <atomic>

#include "foundation/log/DebugLog.h"
#include "jobs/transport/DataSocketLog.h"
#include "jobs/protocol/Proto.h"
#include "jobs/transport/GatewayHost.h"

namespace {

std::atomic<DWORD> g_nextId{0};

// Holds the core's trashing lock for the time of one socket read.
class TrashingLock {
 public:
  explicit TrashingLock(const CClientContext& context) : m_context(context) {
    if (m_context.setTrashingLock) m_context.setTrashingLock(FALSE);
  }
  ~TrashingLock() {
    if (m_context.setTrashingLock) m_context.setTrashingLock(TRUE);
  }

 private:
  const CClientContext& m_context;
};

}  // namespace

CDataSocket::CDataSocket(const CClientContext& context)
    : m_context(context), m_pOwner(&platform::MessageLoop::ForCurrentThread()), m_dwId(++g_nextId) {
  CreateProto(context, 0);
}

CDataSocket::~CDataSocket() {
  *m_alive = false;
  if (m_bConnSvc) {
    // A gateway connection that ends without its close (an error, or the check after its
    // engine finished) is replaced here.
    DATAS_LOG(LOG_INFO, "~CDataSocket: Try to reconnect to QVConnect");
    m_bConnSvc = FALSE;
    if (m_context.gateway) m_context.gateway->ConnectToGateway(this, TRUE);
  }
  if (IsOpen()) Close();
  m_pProto.reset();
}

BOOL CDataSocket::IsDone() const {
  if (!m_pProto || m_pProto->IsFinished()) return GetPendingSendSize() == 0 || m_bSendFailed || !IsOpen();
  return FALSE;
}

BOOL CDataSocket::IsWaitingForFirstCommand() const {
  if (!m_pProto || m_pProto->IsFinished()) return FALSE;
  const int state = m_pProto->GetState();
  return state == CProto::WAITFIRSTHEADER || state == CProto::WAITFORHTTPREQ ? TRUE : FALSE;
}

void CDataSocket::Disconnect() {
  if (GetPendingSendSize() > 0 && !m_bSendFailed && IsOpen()) {
    m_bCloseAfterFlush = TRUE;
    return;
  }
  Close();
}

void CDataSocket::Close() {
  DATAS_LOG(LOG_INFO, "closing Socket");
  if (IsOpen()) {
    // The peer gets our end after the last answer, and bytes it sent that nobody will read are
    // dropped first, so that the close is orderly rather than a reset.
    ShutDown(1);
    const std::size_t dropped = DiscardPending(kMaxDiscardedOnClose);
    if (dropped > 0) DATAS_LOG(LOG_INFO, "%zu unread bytes dropped before closing", dropped);
  }
  platform::AsyncSocket::Close();
}

BOOL CDataSocket::GetPeerAddress(std::string& out) {
  UINT port = 0;
  return GetPeerName(out, port);
}

BOOL CDataSocket::GetEndpoints(platform::TcpEndpoints& out) {
  UINT peerPort = 0;
  UINT localPort = 0;
  if (!GetPeerName(out.peerAddress, peerPort) || !GetSockName(out.localAddress, localPort)) return FALSE;
  out.peerPort = peerPort;
  out.localPort = localPort;
  return TRUE;
}

int CDataSocket::Send(const void* data, int length) {
  if (length < 0) return -1;
  if (platform::MessageLoop::Current() != m_pOwner) {
    std::string copy(static_cast<const char*>(data), static_cast<std::size_t>(length));
    std::weak_ptr<bool> alive = m_alive;
    m_pOwner->PostTask([this, alive, copy] {
      if (auto a = alive.lock(); a && *a) Send(copy.data(), static_cast<int>(copy.size()));
    });
    return length;
  }
  if (!IsOpen() || m_bSendFailed) return -1;
  if (length == 0) return 0;
  m_pending.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  if (GetPendingSendSize() == static_cast<std::size_t>(length) && !Flush()) return -1;
  return length;
}

BOOL CDataSocket::Flush() {
  while (GetPendingSendSize() > 0) {
    int n = platform::AsyncSocket::Send(m_pending.data() + m_pendingOffset,
                                        static_cast<int>(GetPendingSendSize()));
    if (n == SOCKET_ERROR) {
      int error = platform::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return TRUE;  // the rest goes out on OnSend
      DATAS_LOG(LOG_ERROR, "Error %d while sending", error);
      m_bSendFailed = TRUE;
      m_pending.clear();
      m_pendingOffset = 0;
      return FALSE;
    }
    m_pendingOffset += static_cast<std::size_t>(n);
  }
  m_pending.clear();
  m_pendingOffset = 0;
  return TRUE;
}

void CDataSocket::FinishFlush() {
  if (GetPendingSendSize() > 0 && !m_bSendFailed) return;
  if (m_bShutdownAfterFlush && IsOpen()) {
    m_bShutdownAfterFlush = FALSE;
    ShutDown(1);
  }
  if (m_bCloseAfterFlush) {
    m_bCloseAfterFlush = FALSE;
    Close();
  }
}

void CDataSocket::OnSend(int error) {
  if (error == 0) Flush();
  FinishFlush();
}

void CDataSocket::PauseReceive(BOOL pause) {
  const BOOL resumed = m_bReceivePaused && !pause;
  m_bReceivePaused = pause;
  PauseReading(pause != FALSE);
  // Bytes read before the pause are handed on, and the socket read again, from the loop.
  if (resumed) PostEvent(platform::FD_READ, 0);
}

std::size_t CDataSocket::Deliver(const BYTE* data, std::size_t count) {
  std::size_t taken = 0;
  while (taken < count && IsOpen() && !m_bReceivePaused) {
    const BYTE* piece = data + taken;
    UINT size = static_cast<UINT>(std::min<std::size_t>(kReceiveSize, count - taken));
    taken += size;
    if (m_bConnSvc && m_pProto && m_pProto->GetState() == CProto::WAITFIRSTHEADER) {
      // The gateway's answers to the keep-alive probe are not the server's bytes.
      for (; size > 0 && *piece == GATEWAY_AYT_ACK; ++piece, --size) m_bAytAnswered = TRUE;
    }
    if (m_pProto && size > 0) m_pProto->GetReceivedData(size, piece);
  }
  return taken;
}

void CDataSocket::OnReceive(int error) {
  TrashingLock lock(m_context);
  if (m_bReceivePaused || !IsOpen()) return;
  // What the engine left when it paused goes first.
  if (m_heldOffset < m_held.size()) {
    m_heldOffset += Deliver(reinterpret_cast<const BYTE*>(m_held.data()) + m_heldOffset, m_held.size() - m_heldOffset);
    if (m_heldOffset < m_held.size()) return;
  }
  m_held.clear();
  m_heldOffset = 0;
  if (m_bReceivePaused || !IsOpen()) return;
  // One read of the socket per event, handed on in pieces of at most 511 bytes; a socket with
  // more to read raises the next event, so that other connections get their turn.
  BYTE buffer[kReadSize];
  const int n = Receive(buffer, kReadSize);
  if (n == SOCKET_ERROR) {
    int lastError = platform::WSAGetLastError();
    if (lastError == WSAEWOULDBLOCK) return;
    DATAS_LOG(LOG_ERROR, "Error occured in CDataSocket::OnReceived (%lu)", static_cast<unsigned long>(lastError));
    OnClose(lastError);
    return;
  }
  if (n == 0) {
    OnClose(0);  // the peer has closed
    return;
  }
  const std::size_t taken = Deliver(buffer, static_cast<std::size_t>(n));
  if (taken < static_cast<std::size_t>(n) && IsOpen()) {
    m_held.assign(reinterpret_cast<const char*>(buffer) + taken, static_cast<std::size_t>(n) - taken);
  }
}

void CDataSocket::OnClose(int error) {
  if (m_bCloseHandled) return;
  DATAS_LOG(LOG_INFO, "Socket OnClose Event");
  if (m_pProto && m_pProto->WaitForUser()) {
    DATAS_LOG(LOG_WARNING, "Canceled socket closing, socket marked as wait_for_user");
    return;
  }
  m_bCloseHandled = TRUE;
  if (m_bConnSvc) {
    ReconnectOnClose();
    m_bConnSvc = FALSE;  // its deletion does not reconnect again
  }
  if (error != 0) {
    m_bSendFailed = TRUE;  // a broken connection takes nothing more
    m_pending.clear();
    m_pendingOffset = 0;
  }
  // Our side ends once everything the engine sent has gone out.
  if (error == 0 && GetPendingSendSize() > 0 && !m_bSendFailed) {
    m_bShutdownAfterFlush = TRUE;
  } else if (IsOpen()) {
    ShutDown(1);
  }
  // An engine that ended the connection itself has already run its connection end.
  if (m_pProto && !m_pProto->IsFinished()) m_pProto->OnConnClose();
}
