#include "jobs/transport/DataSocket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "jobs/protocol/Proto.h"
#include "jobs/transport/DataSocketLog.h"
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
    : m_context(context),
      m_pSocketWnd(&platform::MessageLoop::ForCurrentThread()),
      m_dwId(++g_nextId),
      m_nProgressMark(context.NowSeconds()) {
  CreateProto(context, 0);
  m_nStateAtMark = m_pProto->GetState();
}

CDataSocket::~CDataSocket() {
  *m_alive = false;
  if (m_bConnSvc) {
    // A gateway connection that ends without its close (an error, or the check after its
    // engine finished) is replaced here.
    DATAS_LOG(LOG_INFO, "~CDataSocket: Try to reconnect to QVConnect");
    ClearConnSvcMode();
    if (m_context.gateway) m_context.gateway->ConnectToGateway(this, TRUE);
  }
  if (IsOpen()) Close();
  m_pProto.reset();
  DropPending();
}

BOOL CDataSocket::IsDone() const {
  if (!m_pProto || m_pProto->IsFinished()) return GetPendingSendSize() == 0 || m_bSendFailed || !IsOpen();
  return FALSE;
}

BOOL CDataSocket::IsWaitingForPeer() const {
  if (!IsOpen() || m_bSendFailed) return FALSE;
  if (GetPendingSendSize() > 0) return TRUE;
  if (!m_pProto || !m_pProto->IsAwaitingPeer()) return FALSE;
  // The gateway's first command comes when a server asks for this client; its probes watch it.
  return m_bConnSvc && m_pProto->GetState() == CProto::WAITFIRSTHEADER ? FALSE : TRUE;
}

BOOL CDataSocket::CheckProgress(std::int64_t now, DWORD limit) {
  // The queue is also offered to the socket here, in case its readiness to take more was not
  // reported.
  if (GetPendingSendSize() > 0 && !m_bSendFailed && IsOpen()) OnSend(0);
  const int state = m_pProto ? m_pProto->GetState() : -1;
  const std::size_t inKernel = GetUnacknowledgedBytes();
  const BOOL unsent = GetPendingSendSize() > 0 || inKernel > 0;
  // What the peer has taken since the mark: what went to the kernel, less what still waits there.
  const std::size_t taken = m_nSentSinceMark + m_nKernelAtMark > inKernel ? m_nSentSinceMark + m_nKernelAtMark - inKernel : 0;
  // While an answer waits for the peer, only the peer's taking it moves it on: what the peer
  // sends meanwhile does not count.
  const BOOL moved = state != m_nStateAtMark ||
                     (unsent ? taken >= kProgressBytes : m_bUnsentAtMark || m_nReceivedSinceMark >= kProgressBytes);
  if (!IsWaitingForPeer() || moved) {
    m_nProgressMark = now;
    m_nStateAtMark = state;
    m_nReceivedSinceMark = 0;
    m_nSentSinceMark = 0;
    m_nKernelAtMark = inKernel;
    m_bUnsentAtMark = unsent;
    return FALSE;
  }
  if (now - m_nProgressMark <= static_cast<std::int64_t>(limit)) return FALSE;
  DATAS_LOG(LOG_WARNING, "No progress from the peer within %lu s in state %s (%zu bytes not taken): closing",
            static_cast<unsigned long>(limit), m_pProto ? m_pProto->GetStateName() : "none",
            GetPendingSendSize() + inKernel);
  // What the peer has not taken is dropped with a reset; otherwise the close is orderly.
  if (unsent) m_bSendFailed = TRUE;
  DropPending();
  Close();
  if (m_pProto && !m_pProto->IsFinished()) m_pProto->OnConnClose();
  return TRUE;
}

void CDataSocket::Disconnect() {
  if (GetPendingSendSize() > 0 && !m_bSendFailed && IsOpen()) {
    m_bCloseAfterFlush = TRUE;
    return;
  }
  Close();
}

void CDataSocket::Close() {
  if (IsOpen()) DATAS_LOG(LOG_INFO, "closing Socket");
  if (IsOpen() && m_bSendFailed) {
    // Nothing more can reach the peer: what it has not taken is dropped, also by the kernel.
    SetResetOnClose();
  } else if (IsOpen()) {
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
  if (platform::MessageLoop::Current() != GetSocketWnd()) {
    std::string copy(static_cast<const char*>(data), static_cast<std::size_t>(length));
    std::weak_ptr<bool> alive = m_alive;
    GetSocketWnd()->PostTask([this, alive, copy] {
      if (auto a = alive.lock(); a && *a) Send(copy.data(), static_cast<int>(copy.size()));
    });
    return length;
  }
  if (!IsOpen() || m_bSendFailed) return -1;
  if (length == 0) return 0;
  m_pending.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  if (GetPendingSendSize() == static_cast<std::size_t>(length) && !Flush()) return -1;
  return HoldPending() ? length : -1;
}

BOOL CDataSocket::HoldPending() {
  // The queue's memory, its part already sent included, goes only once all of it is sent.
  const std::size_t queued = m_pending.size();
  CJobMemoryBudget* budget = m_context.unsentMemory;
  if (budget == nullptr || queued <= m_nPendingHeld) return TRUE;
  if (budget->TryReserve(queued - m_nPendingHeld)) {
    m_nPendingHeld = queued;
    return TRUE;
  }
  DATAS_LOG(LOG_ERROR,
            "Answers not taken by their peers hold %zu bytes (limit %zu): %zu bytes for this one do not fit, "
            "the connection ends",
            budget->GetHeld(), budget->GetLimit(), queued);
  DropPending();
  m_bSendFailed = TRUE;
  PostEvent(platform::FD_CLOSE, WSAENOBUFS);
  return FALSE;
}

void CDataSocket::DropPending() {
  std::string().swap(m_pending);
  m_pendingOffset = 0;
  if (m_nPendingHeld > 0 && m_context.unsentMemory) m_context.unsentMemory->Release(m_nPendingHeld);
  m_nPendingHeld = 0;
}

BOOL CDataSocket::Flush() {
  while (GetPendingSendSize() > 0) {
    int n = platform::AsyncSocket::Send(m_pending.data() + m_pendingOffset,
                                        static_cast<int>(GetPendingSendSize()));
    if (n == SOCKET_ERROR) {
      int error = platform::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return TRUE;  // the rest goes out on OnSend
      DATAS_LOG(LOG_ERROR, "Error %d (%s) while sending", platform::LastSocketErrno(),
                std::strerror(platform::LastSocketErrno()));
      m_bSendFailed = TRUE;
      DropPending();
      return FALSE;
    }
    m_pendingOffset += static_cast<std::size_t>(n);
    m_nSentSinceMark += static_cast<std::size_t>(n);
  }
  DropPending();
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
    if (m_bConnSvc) OnGatewayBytes(piece, size);
    if (m_pProto && size > 0) {
      m_pProto->GetReceivedData(size, piece);
      // A server's command came through: the link works.
      if (m_pProto->GetCommand() != 0) m_bLinkWorked = TRUE;
    }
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
  // One read of the socket per event; a socket with more to read raises the next event, so that
  // other connections get their turn. Job data go straight into their packet's buffers where the
  // engine has room for them, and the engine takes the whole read at once: what a read brings
  // beyond the packet is the peer's fault. Other bytes go to the engine in pieces of at most 511
  // bytes.
  BYTE buffer[kReadSize];
  CPacketReader::Room header, data;
  const BOOL inPlace = m_pProto ? m_pProto->GetReceiveRooms(header, data) : FALSE;
  const platform::AsyncSocket::ByteSpan spans[] = {
      {header.data, header.size}, {data.data, data.size}, {buffer, static_cast<std::size_t>(kReadSize)}};
  const int n = ReceiveSpans(spans, 3);
  if (n == SOCKET_ERROR) {
    int lastError = platform::WSAGetLastError();
    if (lastError == WSAEWOULDBLOCK) return;
    DATAS_LOG(LOG_ERROR, "Error occured in CDataSocket::OnReceived (%d: %s)", platform::LastSocketErrno(),
              std::strerror(platform::LastSocketErrno()));
    OnClose(lastError);
    return;
  }
  if (n == 0) {
    OnClose(0);  // the peer has closed
    return;
  }
  m_nReceivedSinceMark += static_cast<std::size_t>(n);
  if (inPlace) {
    m_bLinkWorked = TRUE;
    const std::size_t placed = std::min(header.size + data.size, static_cast<std::size_t>(n));
    m_pProto->TakeReceivedInPlace(placed, buffer, static_cast<std::size_t>(n) - placed);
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
    ClearConnSvcMode();  // its deletion does not reconnect again
  }
  if (error != 0) {
    m_bSendFailed = TRUE;  // a broken connection takes nothing more
    DropPending();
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
