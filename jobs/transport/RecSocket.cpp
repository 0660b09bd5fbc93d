#include "jobs/transport/RecSocket.h"

#include <chrono>
#include <exception>
#include <thread>

#include "foundation/DebugLog.h"
#include "jobs/transport/DataSocket.h"
#include "jobs/protocol/Proto.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/protocol/ClientContext.h"

namespace {

constexpr DWORD kDefaultPort = 4000;

DWORD ListenPort(const CClientContext& context) {
  return context.config ? context.config->GetListenPort() : kDefaultPort;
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

LONG CRecSocket::StartListener(bool logFailure) {
  const DWORD port = ListenPort(m_context);
  if (port < 1 || port > 65534) return ERROR_INVALID_PARAMETER;
  m_bCreated = TRUE;
  if (!Create(port, m_strBindAddress)) {
    int error = platform::WSAGetLastError();
    if (!logFailure) return error;
    LogMessage(LOG_ERROR, "Socket", "Failed to create socket for IP '%s':%lu", m_strBindAddress.c_str(),
               static_cast<unsigned long>(port));
    if (error != 0) LogMessage(LOG_ERROR, "Socket", "Error %d", error);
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
    LogMessage(LOG_ERROR, "Socket", "Error %d", error);
    platform::AsyncSocket::Close();
    return error;
  }
  m_bListening = TRUE;
  LogMessage(LOG_INFO, "Socket", "Created socket for IP '%s':%lu", m_strBindAddress.c_str(),
             static_cast<unsigned long>(port));
  return 0;
}

LONG CRecSocket::RestartListener() {
  if (IsOpen()) {
    Close();
    // Give the old socket's port a moment before it is bound again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  return StartListener();
}

void CRecSocket::OnAccept(int error) {
  try {
    auto socket = std::make_unique<CDataSocket>(m_context);
    if (!Accept(*socket)) {
      LogMessage(LOG_ERROR, "Socket", "Error in Accept (DataS 0x%x)", socket->GetId());
      return;
    }
    CDataSocket* accepted = socket.get();
    m_dataSockets.push_back(std::move(socket));
    LogMessage(LOG_INFO, "Socket", "(DataS 0x%x) accepted with (Proto 0x%x)", accepted->GetId(),
               accepted->GetProto() ? accepted->GetProto()->GetId() : 0);
    if (accepted->GetProto()) accepted->GetProto()->InitPeerConn();
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "Socket", "Error:unable to create data-socket");
  } catch (const std::exception& e) {
    LogMessage(LOG_ERROR, "Socket", "Exception: %.245s", e.what());
  }
}

void CRecSocket::CheckSockets() {
  if (m_bChecksOff) return;
  m_bChecksOff = TRUE;
  bool restart = true;
  while (restart) {
    restart = false;
    for (auto it = m_dataSockets.begin(); it != m_dataSockets.end(); ++it) {
      CDataSocket* socket = it->get();
      if (socket->IsDone()) {
        // Deleting closes the socket; the walk starts again at the head.
        m_dataSockets.erase(it);
        restart = true;
        break;
      }
      if (CProto* proto = socket->GetProto()) proto->OnKeepAliveTick();
    }
  }
  m_bChecksOff = FALSE;
}

void CRecSocket::DestroyAllSockets() {
  m_bShuttingDown = TRUE;
  for (auto& socket : m_dataSockets) {
    CProto* proto = socket->GetProto();
    if (proto && !proto->IsFinished()) socket->Disconnect();
    socket.reset();
  }
  m_dataSockets.clear();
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
