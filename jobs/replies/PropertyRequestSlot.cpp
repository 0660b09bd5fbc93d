/*
 * Runs one connection's property request. StartPropertyRequest starts the request thread,
 * registers the slot under the request id and arms a window timer with that same id. The
 * completion message or the timer later calls OnPropertyRequestDone or OnPropertyRequestTimeout,
 * and both pass through EndRequest. The first event to find the timer armed disarms it and is
 * answered, so the other event then finds nothing to answer. The destructor kills the timer and
 * unregisters the slot; a running thread finishes on its own.
 */
#include "jobs/replies/PropertyRequestSlot.h"

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/protocol/ProtoDefs.h"
#include "platform/loop/Window.h"

namespace {
constexpr const char* kModule = "Proto";
}

PropertyRequestEnv PropertyRequestEnvForWindow(HWND window, std::shared_ptr<IPrinterPropertySource> source,
                                               CEventRegistry* events) {
  PropertyRequestEnv env;
  env.window = window;
  env.events = events;
  env.source = std::move(source);
  env.post = QvPostMessage;
  env.setTimer = [](HWND w, UINT id, UINT ms) {
    // A timer is set only on a live window, and a SetTimer result of 0 counts as failure.
    return w != nullptr && QvIsWindow(w) && w->SetTimer(id, ms) != 0 ? TRUE : FALSE;
  };
  env.killTimer = [](HWND w, UINT id) {
    if (w != nullptr && QvIsWindow(w)) {
      w->KillTimer(id);
    }
  };
  return env;
}

CPropertyRequestSlot::~CPropertyRequestSlot() {
  if (m_timerArmed) {
    KillTimer();
  }
  if (m_events && m_request) {
    m_events->RemovePropertyRequest(m_request->GetRequestId(), this);
  }
  // The thread owns its share of the request and lets it go when it ends. One that has done its
  // work and only has to end is not worth a line.
  if (m_request && m_request->IsRunning() && !m_request->IsDone()) {
    LogMessage(LOG_ERROR, kModule,
               "Property request thread is still active -> switched to autodelete. (Proto 0x%x)",
               m_target.GetLogId());
  }
}

void CPropertyRequestSlot::KillTimer() {
  m_timerArmed = FALSE;
  if (m_killTimer && m_request) {
    m_killTimer(m_window, static_cast<UINT>(m_request->GetRequestId()));
  }
}

void CPropertyRequestSlot::StartPropertyRequest(int printerId, DWORD parameter, BOOL sendProperties,
                                                UINT timeoutSeconds, const PropertyRequestEnv& env) {
  const UINT logId = m_target.GetLogId();
  // With SendProperties off, the command is rejected before any request is created.
  if (!sendProperties) {
    m_target.SendAck(ACK_REJECTED);
    return;
  }
  // One request per connection at a time, and a bounded number in the process.
  std::shared_ptr<CAsyncPropertyRequest> request;
  // No new request is made while a timer is armed or the previous request still runs; request then
  // stays null and the command is rejected below.
  if (!m_timerArmed && !(m_request && m_request->IsRunning())) {
    request = CAsyncPropertyRequest::Create(env.window, printerId, PropsRequestFromParameter(parameter));
  }
  if (!request || !request->Start(env.source, env.post)) {
    LogMessage(LOG_ERROR, kModule, "Creating request thread for printer %i failed. (Proto 0x%x)", printerId,
               logId);
    m_target.SendAck(ACK_REJECTED);
    return;
  }
  // The earlier request's id is unregistered before the new request replaces it.
  if (m_events && m_request) {
    m_events->RemovePropertyRequest(m_request->GetRequestId(), this);
  }
  m_request = std::move(request);
  m_window = env.window;
  m_killTimer = env.killTimer;
  m_events = env.events;
  const UINT id = static_cast<UINT>(m_request->GetRequestId());
  // The completion and the time-out of this request find this slot.
  if (m_events) m_events->AddPropertyRequest(m_request->GetRequestId(), weak_from_this());
  // The time-out is given in seconds (120 gives 120000 ms). If the timer cannot be set,
  // ACK_NO_DATA answers at once and the timer stays unarmed, so the later completion is ignored.
  if (env.setTimer && env.setTimer(env.window, id, timeoutSeconds * 1000)) {
    m_timerArmed = TRUE;
    LogMessage(LOG_INFO, kModule, "Request for properties of printer %i started. (Proto 0x%x)", printerId, logId);
    if (m_request->GetFlags().ZippedPpd) {
      LogMessage(LOG_INFO, kModule, "Zipped PPD File format requested");
    }
  } else {
    LogMessage(LOG_ERROR, kModule, "SetTimer failed with error %u. (Proto 0x%x)", 0u, logId);
    m_target.SendAck(ACK_NO_DATA);
  }
}

bool CPropertyRequestSlot::EndRequest(bool completion) {
  const UINT logId = m_target.GetLogId();
  LogMessage(LOG_INFO, kModule, completion ? "Asynchronous property request finished. (Proto 0x%x)"
                                           : "Asynchronous property request timed out. (Proto 0x%x)",
             logId);
  if (!m_request) {
    LogMessage(LOG_ERROR, kModule,
               completion ? "Got orphan property request notification. (Proto 0x%x)"
                          : "Got orphan property request timeout notification. (Proto 0x%x)",
               logId);
    return false;
  }
  // An unarmed timer means this request was already answered, so the event is dropped.
  if (!m_timerArmed) {
    return false;
  }
  // A completion posted for an earlier request with the same id: this request is still running.
  if (completion && !m_request->IsDone()) {
    return false;
  }
  // The timer is killed before the closed-connection check, so the request also ends for a closed
  // connection.
  KillTimer();
  if (m_target.IsFinished()) {
    LogMessage(LOG_ERROR, kModule, "Connection already closed. (Proto 0x%x)", logId);
    return false;
  }
  return true;
}

void CPropertyRequestSlot::OnPropertyRequestDone() {
  if (!EndRequest(true)) {
    return;
  }
  std::vector<BYTE> entry = m_request->TakeResult();
  // An empty entry is answered with ACK_NO_DATA; otherwise ACK_OK is sent first and the entry
  // follows it.
  if (entry.empty()) {
    m_target.SendAck(ACK_NO_DATA);
    return;
  }
  m_target.SendAck(ACK_OK);
  LogHexDump(LOG_INFO, kModule, static_cast<int>(entry.size()), entry.data());
  m_target.SendToPeer(entry.data(), static_cast<UINT>(entry.size()));
}

void CPropertyRequestSlot::OnPropertyRequestTimeout() {
  if (EndRequest(false)) {
    m_target.SendAck(ACK_NO_DATA);
  }
}
