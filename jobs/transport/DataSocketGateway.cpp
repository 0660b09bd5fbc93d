// CDataSocket as a connection to the gateway: connect rounds, login, the gateway's answer,
// keep-alive probes and the replacement of a connection that ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log/DebugLog.h"
#include "jobs/transport/DataSocketLog.h"
#include "jobs/protocol/Proto.h"
#include "jobs/transport/DataSocket.h"
#include "jobs/transport/GatewayHost.h"

namespace {

// The connect errors that the retry rounds are meant for; every other one is retried too (a name
// that does not resolve yet, a socket that cannot be made now), logged as unexpected.
bool IsConnectionProblem(int error) {
  switch (error) {
    case WSAEINVAL:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// The words of a connect error for the administrator: a name that does not resolve has no number
// of the system's.
std::string ConnectFailure(int error) {
  if (error == WSAHOST_NOT_FOUND) return "the name does not resolve";
  return "error " + platform::SocketErrorText(error);
}

}  // namespace

std::string CDataSocket::GatewayName() const {
  return GetServer() + ":" + std::to_string(m_connSvc.m_nConnPort);
}

std::string CDataSocket::HexId() const {
  char id[16];
  std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(m_dwId));
  return id;
}

std::int64_t CDataSocket::NowSeconds() const { return m_context.NowSeconds(); }

void CDataSocket::SetConnSvcMode(const ConnSvcInfo& info, int idleTimeout) {
  m_bConnSvc = TRUE;
  m_connSvc = info;
  m_nIdleTimeout = idleTimeout;
}

void CDataSocket::ReportState(BOOL show, int state, const std::string& tipSuffix, const char* stateName) {
  if (m_context.gateway) m_context.gateway->SetTrayState(show, state, tipSuffix, stateName);
}

void CDataSocket::PostConnectEvent(int error) {
  if (IsOpen()) {
    PostEvent(platform::FD_CONNECT, error);
    return;
  }
  std::weak_ptr<bool> alive = m_alive;
  GetSocketWnd()->PostTask([this, alive, error] {
    if (auto a = alive.lock(); a && *a) OnConnect(error);
  });
}

int CDataSocket::ConnectCSvc() {
  DATAS_LOG(LOG_INFO, "(re)connecting to CSvc %s:%lu", GetServer().c_str(),
            static_cast<unsigned long>(m_connSvc.m_nConnPort));
  SetReconnectPending(FALSE);
  // A failed attempt leaves its system socket unusable: every attempt gets a fresh one.
  if (m_bConnectTried && IsOpen()) platform::AsyncSocket::Close();
  m_bConnectTried = TRUE;
  m_bConnecting = TRUE;
  if (Connect(GetServer(), m_connSvc.m_nConnPort)) return 0;  // OnConnect(0) is queued
  const int error = platform::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return 0;
  // The connect event that follows says it on stderr, with the attempt.
  LogToFileOnly(LOG_ERROR, "Socket",
                "Unexpected error: " + std::to_string(error) + " (DataS 0x" + HexId() + ")");
  PostConnectEvent(error);
  return error;
}

void CDataSocket::OnConnect(int error) {
  m_bConnecting = FALSE;
  DATAS_LOG(LOG_INFO, "handling: %u...", static_cast<unsigned>(error));
  if (!m_bConnSvc) {
    // Dropped while the connect was under way.
    DATAS_LOG(LOG_INFO, "Closing Socket in OnConnect");
    Close();
    if (m_pProto) m_pProto->SetFinished();
    return;
  }
  if (error == 0 || error == WSAEISCONN) {
    if (error == WSAEISCONN) DATAS_LOG(LOG_INFO, "WSAEISCONN");
    DATAS_LOG(LOG_INFO, "authentication");
    BYTE login[4];
    PutLe32(login, GetClientId());
    Send(login, 4);
    PutLe32(login, m_connSvc.m_nConnAuthKey);
    Send(login, 4);
    std::memset(login, 0, sizeof login);
    m_nLoginTime = NowSeconds();
    SetAwaitingAck0(TRUE);
    return;
  }
  // The log keeps the engine's words; stderr gets one line: the gateway, the system's error with
  // its meaning, and what follows.
  const std::string number = std::to_string(error);
  if (IsConnectionProblem(error))
    LogToFileOnly(LOG_ERROR, "Socket", "connection problem (DataS 0x" + HexId() + ")");
  else
    LogToFileOnly(LOG_ERROR, "Socket",
                  "Unhandled error in OnConnect: " + number + ", retrying... (DataS 0x" + HexId() + ")");
  if (m_nRetries > 1)
    LogToFileOnly(LOG_ERROR, "Socket", "Error in OnConnect: " + number + ", retrying... (DataS 0x" + HexId() + ")");
  AttemptFailed("Cannot connect to the gateway " + GatewayName() + ": " + ConnectFailure(error));
}

void CDataSocket::ContinueRound(const CDataSocket& model) {
  if (model.m_bLinkWorked) return;  // a new round, at once
  m_nRetries = model.m_nRetries;
  m_nNextReconnect = model.m_nNextReconnect;
  if (!model.m_strClosedBecause.empty()) {
    AttemptFailed(model.m_strClosedBecause);
    return;
  }
  LogToFileOnly(LOG_ERROR, "Socket",
                "The gateway ended the connection (DataS 0x" + model.HexId() + ") before any command");
  AttemptFailed("The gateway " + GatewayName() + " ended the connection before any command");
}

void CDataSocket::AttemptFailed(const std::string& what) {
  const char* stateName = m_pProto ? m_pProto->GetStateName() : nullptr;
  const std::string attempt =
      what + ": attempt " + std::to_string(kConnectAttempts - m_nRetries + 1) + " of " + std::to_string(kConnectAttempts);
  if (--m_nRetries > 0) {
    SetReconnectPending(TRUE);  // the attempts of a round follow one another at the next checks
    LogMessage(LOG_ERROR, "Socket", "%s", (attempt + ", the next follows").c_str());
  } else if (m_connSvc.m_nConnWait > 0) {
    m_nRetries = kConnectAttempts;
    SetReconnectPending(TRUE);
    m_nNextReconnect = NowSeconds();  // the next round after the retry interval
    LogMessage(LOG_ERROR, "Socket", "%s", (attempt + "; the next round in " + std::to_string(m_connSvc.m_nConnWait) +
                                    " seconds (\"ConnWait\")").c_str());
    ReportState(TRUE, 0, std::string(), stateName);
  } else {
    LogToFileOnly(LOG_ERROR, "Socket", "(re)connect to CSvc failed (DataS 0x" + HexId() + ")");
    LogMessage(LOG_ERROR, "Socket", "%s", (attempt + "; no more connects follow (\"ConnWait\" is 0): the gateway is tried again "
                                          "once the connection settings change or the program starts again").c_str());
    ClearConnSvcMode();
    ReportState(TRUE, 0, std::string(), stateName);
    if (m_pProto) m_pProto->SetFinished();
  }
}

void CDataSocket::OnGatewayLoginAccepted() {
  ReportState(TRUE, 1, " " + GetServer() + " [" + std::to_string(GetClientId()) + "]", "CONNECTED");
  SetAwaitingAck0(FALSE);
}

void CDataSocket::AbortConnSvc(BOOL rejected) {
  ClearConnSvcMode();
  ReportState(FALSE, 1);
  if (m_context.gateway) m_context.gateway->OnLoginRefused(rejected, GatewayName());
}

void CDataSocket::OnGatewayBytes(const BYTE*& data, UINT& size) {
  if (m_pProto && m_pProto->GetState() == CProto::WAITFIRSTHEADER) {
    // The gateway's answers to the keep-alive probe are not the server's bytes. An answer to a
    // probe shows that the link works.
    for (; size > 0 && *data == GATEWAY_AYT_ACK; ++data, --size) {
      if (!m_bAytAnswered) m_bLinkWorked = TRUE;
      m_bAytAnswered = TRUE;
    }
  }
}

void CDataSocket::CheckConnSvc(std::int64_t now, DWORD keepAlive) {
  if (!m_bConnSvc) return;
  const std::int64_t ack0Timeout = keepAlive > 0 ? keepAlive : kDefaultAck0Timeout;
  if (IsReconnectPending() && now > m_nNextReconnect + static_cast<std::int64_t>(m_connSvc.m_nConnWait)) {
    ConnectCSvc();
  } else if (IsAwaitingAck0() && now > m_nLoginTime + ack0Timeout) {
    // The replacement's line says it, with the attempt of the round this was.
    LogToFileOnly(LOG_ERROR, "Socket",
                  "No answer to the login within " + std::to_string(ack0Timeout) + " seconds (DataS 0x" + HexId() + ")");
    m_strClosedBecause =
        "The gateway " + GatewayName() + " did not answer the login within " + std::to_string(ack0Timeout) + " seconds";
    SetAwaitingAck0(FALSE);
    PostEvent(platform::FD_CLOSE, 0);  // the close replaces the connection
  }
  const std::int64_t half = keepAlive / 2;
  if (!m_pProto || m_pProto->GetState() != CProto::WAITFIRSTHEADER || half <= 0) return;
  const std::int64_t clock = m_pProto->GetGatewayClock();
  if (clock < now - half && !m_bAytAnswered) {
    LogToFileOnly(LOG_ERROR, "Socket", "GATEWAY_AYT_ACK not received");
    m_strClosedBecause = "The gateway " + GatewayName() + " did not answer the keep-alive probe within " +
                         std::to_string(half) + " seconds";
    // A link that worked is made again at once, in a new round; else the replacement's line says it.
    if (m_bLinkWorked) LogMessage(LOG_ERROR, "Socket", "%s", (m_strClosedBecause + ": the connection is made again").c_str());
    SetReconnectPending(TRUE);
    ReportState(TRUE, 0, std::string(), "AYT_NOT_REC");
    PostEvent(platform::FD_CLOSE, 0);
  } else if (clock < now - half && clock < now - 2 * half) {
    m_pProto->SetGatewayClock(now);
    m_pProto->SendAck(GATEWAY_AYT);
    m_bAytAnswered = FALSE;
  }
  if (m_nIdleTimeout != 0 && now > m_nLoginTime + m_nIdleTimeout) {
    LogMessage(LOG_INFO, "Socket", "m_nQVIdleTimeout occured");
    PostEvent(platform::FD_CLOSE, 0);
  }
}

void CDataSocket::DropConnSvc() {
  if (!m_bConnSvc) return;
  ClearConnSvcMode();  // the close does not reconnect
  if (m_pProto && m_pProto->GetState() != CProto::CREATED) {
    PostEvent(platform::FD_CLOSE, 0);
  } else if (!m_bConnecting) {
    // Waiting for a retry round, or for the gateway's answer: nothing more will come for it.
    Close();
    if (m_pProto) m_pProto->SetFinished();
  }
  // A connect under way is closed and finished by its OnConnect.
}

void CDataSocket::ReconnectOnClose() {
  DATAS_LOG(LOG_INFO, "OnClose: Try to reconnect to QVConnect");
  const int mode = m_context.gateway ? m_context.gateway->GetConnMode() : 0;
  if (mode & MODE_CONNSVC_ONDEMAND) {
    DATAS_LOG(LOG_INFO, "on_demand");
    if (m_pProto && !m_pProto->IsIdleConnection()) {
      ReportState(TRUE, 0);  // the next connection when the server asks for one
      return;
    }
    DATAS_LOG(LOG_INFO, "outconnect");
  } else {
    DATAS_LOG(LOG_INFO, "outconnect (no MODE_CONNSVC_ONDEMAND)");
  }
  if (m_context.gateway) m_context.gateway->ConnectToGateway(this, TRUE);
}
