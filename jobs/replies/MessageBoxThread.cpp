/*
 * Shows a command-3 message box on a thread of its own and reports the answer through a shared
 * link. The link runs the completion on the owner's thread when a runner is given, else on the
 * box's thread. Detach clears the callbacks under the same mutex that CompleteHere holds while
 * calling them, so once Detach returns, neither callback runs.
 */
#include "jobs/replies/MessageBoxThread.h"

#include <system_error>
#include <thread>
#include <utility>

#include "foundation/log/DebugLog.h"

CMessageBoxLink::CMessageBoxLink(SendAckFn sendAck, FinishedFn markFinished, RunOnOwnerFn runOnOwner)
    : m_sendAck(std::move(sendAck)), m_markFinished(std::move(markFinished)), m_runOnOwner(std::move(runOnOwner)) {}

void CMessageBoxLink::Detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sendAck = nullptr;
  m_markFinished = nullptr;
}

void CMessageBoxLink::Complete(bool confirmed) {
  if (m_runOnOwner) {
    // The task keeps the link alive until it runs on the owner's thread.
    m_runOnOwner([self = shared_from_this(), confirmed] { self->CompleteHere(confirmed); });
  } else {
    CompleteHere(confirmed);
  }
}

void CMessageBoxLink::CompleteHere(bool confirmed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (confirmed && m_sendAck) {
    m_sendAck(1);
  }
  if (m_markFinished) {
    m_markFinished();
  }
}

UINT MessageBoxStyle(int type) {
  switch (type) {
    case 0: return MB_OK | MB_TOPMOST | MB_ICONWARNING;
    case 1: return MB_OK | MB_TOPMOST | MB_ICONERROR;
    default: return MB_OK | MB_TOPMOST | MB_ICONINFORMATION;
  }
}

void MessageBoxThreadProc(std::unique_ptr<MessageRecord> record, const MessageBoxFn& show) {
  // With no show function the box counts as confirmed; only IDOK sends the acknowledgement, but
  // finishing is marked either way.
  const int answer = show ? show(record->text, MessageBoxStyle(record->type)) : IDOK;
  if (record->owner) {
    record->owner->Complete(answer == IDOK);
  }
}

BOOL StartMessageBoxThread(std::unique_ptr<MessageRecord> record, MessageBoxFn show) {
  try {
    std::thread([r = std::move(record), s = std::move(show)]() mutable {
      MessageBoxThreadProc(std::move(r), s);
    }).detach();
    return TRUE;
  } catch (const std::system_error& e) {
    LogMessage(LOG_ERROR, "Proto", "Starting the message box thread failed: %s", e.what());
    return FALSE;
  }
}
