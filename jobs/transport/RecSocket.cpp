#include "jobs/transport/RecSocket.h"

#include <exception>

#include "foundation/config/Configuration.h"
#include "foundation/log/DebugLog.h"
#include "foundation/threads/Privilege.h"
#include "jobs/transport/DataSocket.h"
#include "jobs/transport/GatewayHost.h"
#include "jobs/protocol/Proto.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/protocol/ClientContext.h"
#include "platform/system/Capabilities.h"

namespace {

constexpr DWORD kDefaultConnIdleSeconds = 60;

// "Error N (meaning)" after a listener's failure: the system's error number and what it means.
void LogSocketError(int error) {
  LogMessage(LOG_ERROR, "Socket", "Error %s", platform::SocketErrorText(error).c_str());
}

}  // namespace

CRecSocket::CRecSocket(const CClientContext& context, std::string bindAddress)
    : m_context(context), m_strBindAddress(std::move(bindAddress)) {}

CRecSocket::~CRecSocket() {
  DestroyAllSockets();
  if (IsOpen()) Close();
}

void CRecSocket::Close() {
  m_bListening = FALSE;
  platform::AsyncSocket::Close();
}

BOOL CRecSocket::BindListeningSocket(platform::AsyncSocket& socket, DWORD port, const std::string& address,
                                     bool logFailure) {
  if (port >= platform::FirstUnprivilegedPort()) return socket.Create(port, address);
  CPrivilege privilege(true);
  // A quiet retry asks only for a capability the program holds: it would say each time that it
  // holds none.
  platform::CapabilitySets sets;
  int error = 0;
  const int capability = platform::CapabilityFromName(platform::kNetBindServiceCapability);
  if (logFailure || (platform::GetThreadCapabilities(sets, error) && (sets.permitted >> capability) & 1)) {
    privilege.Enable(platform::kNetBindServiceCapability);
  }
  const BOOL created = socket.Create(port, address);
  privilege.Disable(platform::kNetBindServiceCapability);
  return created;
}

LONG CRecSocket::StartListener(DWORD port, bool logFailure) {
  if (port < kFirstListenPort || port > kLastListenPort) {
    if (logFailure)
      LogMessage(LOG_ERROR, "Socket", "Port %lu is outside %lu to %lu: no listener on IP '%s'",
                 static_cast<unsigned long>(port), static_cast<unsigned long>(kFirstListenPort),
                 static_cast<unsigned long>(kLastListenPort), m_strBindAddress.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  m_bCreated = TRUE;
  if (!BindListeningSocket(*this, port, m_strBindAddress, logFailure)) {
    int error = platform::WSAGetLastError();
    if (!logFailure) return error;
    if (error == WSAHOST_NOT_FOUND) {
      LogMessage(LOG_ERROR, "Socket", "Failed to create socket for IP '%s':%lu: the name does not resolve",
                 m_strBindAddress.c_str(), static_cast<unsigned long>(port));
      return error;
    }
    LogMessage(LOG_ERROR, "Socket", "Failed to create socket for IP '%s':%lu", m_strBindAddress.c_str(),
               static_cast<unsigned long>(port));
    if (error != 0) LogSocketError(error);
    return error;
  }
  if (!Listen(kBacklog)) {
    int error = platform::WSAGetLastError();
    if (!logFailure) {
      platform::AsyncSocket::Close();
      return error;
    }
    LogMessage(LOG_ERROR, "Socket", "Failed to start listening on IP '%s':%lu", m_strBindAddress.c_str(),
               static_cast<unsigned long>(port));
    LogSocketError(error);
    platform::AsyncSocket::Close();
    return error;
  }
  m_bListening = TRUE;
  LogMessage(LOG_INFO, "Socket", "Created socket for IP '%s':%lu", m_strBindAddress.c_str(),
             static_cast<unsigned long>(port));
  return 0;
}

LONG CRecSocket::RestartListener(DWORD port) {
  if (IsOpen()) Close();
  return StartListener(port);
}

BOOL CRecSocket::TakeOverListener(platform::AsyncSocket& bound) {
  m_bCreated = TRUE;
  m_bListening = Adopt(bound);
  std::string address;
  UINT port = 0;
  if (m_bListening && GetSockName(address, port))
    LogMessage(LOG_INFO, "Socket", "Created socket for IP '%s':%u", m_strBindAddress.c_str(), port);
  return m_bListening;
}

void CRecSocket::OnAccept(int) {
  // Takes what the kernel holds, up to the bound, so that a burst does not wait one pass of the
  // loop per connection; the rest follows on the next notification.
  for (int n = 0; n < kAcceptsPerPass && IsOpen() && !IsAcceptPaused(); ++n)
    if (!AcceptOne()) break;
}

BOOL CRecSocket::AcceptOne() {
  try {
    // The connection is taken first: a data socket, with its protocol engine, is made only for a
    // connection that came (the last try of each pass finds none).
    platform::AsyncSocket incoming;
    if (!Accept(incoming)) {
      const int error = platform::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return FALSE;
      if (error == WSAEMFILE || error == WSAENOBUFS) {
        BackOffAccepting(error);
        return FALSE;
      }
      LogMessage(LOG_ERROR, "Socket", "Error in Accept (DataS 0x%x)", 0u);
      LogSocketError(error);
      // A peer that left before it was taken: the next one may be waiting.
      return error == WSAECONNABORTED ? TRUE : FALSE;
    }
    auto socket = std::make_unique<CDataSocket>(m_context);
    if (!socket->Adopt(incoming)) {
      LogMessage(LOG_ERROR, "Socket", "Error in Accept (DataS 0x%x)", socket->GetId());
      LogSocketError(platform::WSAGetLastError());
      return FALSE;
    }
    CDataSocket* accepted = socket.get();
    m_dataSockets.push_back(std::move(socket));
    LogMessage(LOG_INFO, "Socket", "(DataS 0x%x) accepted with (Proto 0x%x)", accepted->GetId(),
               accepted->GetProto() ? accepted->GetProto()->GetId() : 0);
    if (accepted->GetProto()) accepted->GetProto()->InitPeerConn();
    return TRUE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "Socket", "Error:unable to create data-socket");
  } catch (const std::exception& e) {
    LogMessage(LOG_ERROR, "Socket", "Exception: %.245s", e.what());
  }
  return FALSE;
}

void CRecSocket::BackOffAccepting(int error) {
  PauseAccepting(TRUE);
  if (m_bBackOffLogged) return;
  m_bBackOffLogged = TRUE;
  m_logReserve.Release();
  LogMessage(LOG_ERROR, "Socket",
             "No descriptor left to accept a connection on IP '%s': error %s, %lu connections open; "
             "accepting again at the next check",
             m_strBindAddress.c_str(), platform::SocketErrorText(error).c_str(),
             static_cast<unsigned long>(m_dataSockets.size()));
  m_logReserve.Refill();
}

void CRecSocket::EndStalledConnections(DWORD idleSeconds) {
  const std::int64_t now = m_context.NowSeconds();
  for (auto& socket : m_dataSockets) socket->CheckProgress(now, idleSeconds);
}

void CRecSocket::CheckSockets(DWORD idleSeconds, std::optional<DWORD> keepAlive) {
  if (idleSeconds == 0) idleSeconds = m_context.config ? m_context.config->GetConnIdleTimeout() : kDefaultConnIdleSeconds;
  if (!keepAlive) keepAlive = m_context.gateway ? m_context.gateway->GetConnKeepAlive() : 0;
  DeleteFinishedSockets(idleSeconds, *keepAlive);
  // Deleted connections have given their descriptors back; otherwise a period has passed.
  m_bBackOffLogged = FALSE;
  if (IsAcceptPaused() && IsOpen()) {
    PauseAccepting(FALSE);
    OnAccept(0);
  }
}

void CRecSocket::DeleteFinishedSockets(DWORD idleSeconds, DWORD keepAlive) {
  if (m_bChecksOff) return;
  m_bChecksOff = TRUE;
  EndStalledConnections(idleSeconds);
  m_bWalking = TRUE;
  // Finished connections first: deleting one closes it (and may ask for a replacement, which
  // waits until the walk is over).
  for (auto it = m_dataSockets.begin(); it != m_dataSockets.end();) {
    if (!(*it)->IsDone()) {
      ++it;
      continue;
    }
    std::unique_ptr<CDataSocket> finished = std::move(*it);
    it = m_dataSockets.erase(it);
    finished.reset();
  }
  const std::int64_t now = m_context.NowSeconds();
  for (std::size_t i = 0; i < m_dataSockets.size(); ++i) {
    CDataSocket* socket = m_dataSockets[i].get();
    if (CProto* proto = socket->GetProto()) proto->OnKeepAliveTick(idleSeconds);
    if (socket->IsConnSvcMode()) socket->CheckConnSvc(now, keepAlive);
  }
  m_bWalking = FALSE;
  StartDeferredConnSvcSockets();
  m_bChecksOff = FALSE;
}

void CRecSocket::StartDeferredConnSvcSockets() {
  std::vector<std::unique_ptr<CDataSocket>> deferred;
  deferred.swap(m_deferredConnSvc);
  for (auto& socket : deferred) {
    CDataSocket* started = socket.get();
    m_dataSockets.push_back(std::move(socket));
    if (!started->IsReconnectPending()) started->ConnectCSvc();
  }
  // A replacement whose system socket could not be made is tried again once per check.
  if (m_retryRecord) {
    const ConnSvcInfo record = *m_retryRecord;
    m_retryRecord.reset();
    ConnectLike(record);
  }
}

int CRecSocket::AddConnSvcSocket(std::unique_ptr<CDataSocket> socket, const ConnSvcInfo& info, int idleTimeout) {
  m_bConnSvcUsed = TRUE;
  if (!socket) return -1;
  if (m_bShuttingDown) return -2;
  socket->SetConnSvcMode(info, idleTimeout);
  return StartConnSvcSocket(std::move(socket));
}

int CRecSocket::AddConnSvcSocketFromInfo(std::unique_ptr<CDataSocket> socket, const CQVConnInfo* info) {
  if (!info) return -5;
  return AddConnSvcSocket(std::move(socket), info->m_ConnSvc, info->m_nIdleTimeout);
}

int CRecSocket::AddConnSvcSocketFromModel(const CDataSocket* model) {
  m_bConnSvcUsed = TRUE;
  if (!model) return -1;
  if (m_bShuttingDown) return -2;
  return ConnectLike(model->GetConnSvcInfo(), model);
}

int CRecSocket::ConnectLike(const ConnSvcInfo& record, const CDataSocket* model) {
  std::unique_ptr<CDataSocket> socket;
  try {
    socket = std::make_unique<CDataSocket>(m_context);
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "Socket", "Error:unable to create data-socket");
    return -3;
  }
  socket->SetConnSvcMode(record, 0);  // a replacement starts without the idle time-out
  if (model) socket->ContinueRound(*model);
  if (!socket->IsConnSvcMode()) return 0;  // the link is given up
  const int result = StartConnSvcSocket(std::move(socket));
  // Not from the failed socket's deletion, which would ask again at once and without end: the
  // next check tries once more.
  if (result == -4) m_retryRecord = record;
  return result;
}

int CRecSocket::StartConnSvcSocket(std::unique_ptr<CDataSocket> socket) {
  if (!socket->IsOpen() && !socket->Create()) {
    const int error = platform::WSAGetLastError();
    LogMessage(LOG_ERROR, "Socket", "No socket for the connection to %s:%lu: error %s (DataS 0x%x)",
               socket->GetServer().c_str(), static_cast<unsigned long>(socket->GetConnSvcInfo().m_nConnPort),
               platform::SocketErrorText(error).c_str(), socket->GetId());
    socket->ClearConnSvcMode();  // its deletion asks for no replacement
    return -4;
  }
  if (m_bWalking) {
    // Asked for while the check walks the list (a deleted connection's replacement): added and
    // connected after the walk.
    m_deferredConnSvc.push_back(std::move(socket));
    return 0;
  }
  CDataSocket* started = socket.get();
  m_dataSockets.push_back(std::move(socket));
  // A replacement that continues a failed round connects at a later check.
  if (!started->IsReconnectPending()) started->ConnectCSvc();
  return 0;
}

void CRecSocket::DropConnSvcSockets() {
  for (auto& socket : m_dataSockets) socket->DropConnSvc();
  for (auto& socket : m_deferredConnSvc) socket->ClearConnSvcMode();
  m_deferredConnSvc.clear();
  m_retryRecord.reset();
}

void CRecSocket::DestroyAllSockets() {
  m_bShuttingDown = TRUE;
  for (auto& socket : m_deferredConnSvc) socket->ClearConnSvcMode();
  m_deferredConnSvc.clear();
  m_retryRecord.reset();
  for (auto& socket : m_dataSockets) EndSocket(socket);
  m_dataSockets.clear();
}

void CRecSocket::EndSocket(std::unique_ptr<CDataSocket>& socket) {
  CProto* proto = socket->GetProto();
  if (proto && !proto->IsFinished()) socket->Disconnect();
  socket.reset();
}

std::size_t CRecSocket::EndAllButWholeJobs() {
  m_bShuttingDown = TRUE;
  for (auto& socket : m_deferredConnSvc) socket->ClearConnSvcMode();
  m_deferredConnSvc.clear();
  m_retryRecord.reset();
  if (IsOpen()) Close();
  std::erase_if(m_dataSockets, [this](std::unique_ptr<CDataSocket>& socket) {
    const CProto* proto = socket->GetProto();
    if (proto && proto->IsFinishingWholeJob()) return false;
    EndSocket(socket);
    return true;
  });
  return m_dataSockets.size();
}

std::size_t CRecSocket::EndAnsweredWholeJobs(BOOL giveUp) {
  std::erase_if(m_dataSockets, [this, giveUp](std::unique_ptr<CDataSocket>& socket) {
    CProto* proto = socket->GetProto();
    const BOOL waits = proto && proto->IsFinishingWholeJob();
    // The answer is sent once the socket has taken all of it.
    const BOOL sending = socket->GetPendingSendSize() > 0 && socket->IsOpen();
    if (!giveUp && (waits || sending)) return false;
    if (waits) proto->AbandonWholeJob();
    EndSocket(socket);
    return true;
  });
  return m_dataSockets.size();
}

void CRecSocket::CloseRendererJobs() {
  for (auto& socket : m_dataSockets) {
    CProto* proto = socket->GetProto();
    if (!proto || proto->GetRendererJob() == 0) continue;
    CQVViewHandler* renderer = proto->GetRenderer();
    if (renderer && renderer->IsLoaded() && renderer->QVEMFCloseJob) renderer->QVEMFCloseJob(proto->GetRendererJob());
    proto->SetRendererJob(0);
  }
}
