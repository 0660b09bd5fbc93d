#include "app/core/QuorWnd.h"

#include "app/core/QvnclntAppImp.h"
#include "foundation/log/DebugLog.h"
#include "foundation/log/LogText.h"
#include "foundation/config/FullConfiguration.h"
#include "jobs/replies/AsyncPropertyRequest.h"
#include "jobs/replies/PropertyRequestSlot.h"
#include "jobs/replies/MessageBoxThread.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/protocol/Proto.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/renderer/RendererContract.h"

CQuorWnd::CQuorWnd(CQvnclntAppImp& core) : m_core(core) {}

CQuorWnd::~CQuorWnd() {
  LogMessage(LOG_INFO, "QuorWnd", "stopping thread");
  if (m_nTimer) KillTimer(m_nTimer);
}

BOOL CQuorWnd::StartTimer() {
  int seconds = 1;
  if (CFullConfiguration* config = m_core.GetConfiguration()) {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    seconds = config->m_nTrashInterval;
  }
  if (seconds <= 0) seconds = 1;
  m_nTimer = SetTimer(TRASH_TIMER_ID, static_cast<UINT>(seconds) * 1000u);
  return m_nTimer != 0 ? TRUE : FALSE;
}

BOOL CQuorWnd::SetTrayState(BOOL, int state, const char*, const char* stateName) {
  // No tray icon in the service; the state is kept for the status text all the same.
  SetState(state, stateName);
  return TRUE;
}

void CQuorWnd::SetState(int state, const char* name) {
  m_nState = state;
  if (name) LogMessage(LOG_INFO, "QuorWnd", "State change to : %s", name);
}

void CQuorWnd::OnRendererNotify(UINT code, LPARAM lParam) {
  const QVEMFJOB job = static_cast<QVEMFJOB>(lParam);
  CQVViewHandler& renderer = m_core.GetRenderer();
  const bool loaded = renderer.IsLoaded();
  // The engine that opened the job, if it is still there.
  const std::shared_ptr<CProto> engine = m_core.GetEvents().FindRendererJob(job);
  switch (code) {
    case RENDERER_NOTIFY_STOP:
    case RENDERER_NOTIFY_VIEW_CLOSED:
      if (code == RENDERER_NOTIFY_VIEW_CLOSED && loaded && renderer.QVEMFCloseView) renderer.QVEMFCloseView(job);
      if (engine)
        engine->OnRendererStopPrint(static_cast<int>(code));
      else if (loaded && renderer.QVEMFCloseJob)
        renderer.QVEMFCloseJob(job);
      QvPostMessage(this, WM_RENDERER_NOTIFY,
                    code == RENDERER_NOTIFY_STOP ? RENDERER_NOTIFY_WRITE_FAILED : RENDERER_NOTIFY_WRITE_DONE, lParam);
      break;
    case RENDERER_NOTIFY_WRITE_DONE:
    case RENDERER_NOTIFY_WRITE_FAILED:
    case RENDERER_NOTIFY_PRINTED:
    case RENDERER_NOTIFY_PRINT_FAILED:
      // A job whose connection has gone is closed by the binding once it has ended.
      if (renderer.OnJobNotification(job, code)) break;
      if (engine) engine->OnRendererNotification(code);
      break;
    default:
      break;
  }
}

void CQuorWnd::OnTimer(UINT id) {
  if (id == TRASH_TIMER_ID) {
    m_core.CheckConnections();
  } else if (const std::shared_ptr<CPropertyRequestSlot> slot = m_core.GetEvents().FindPropertyRequest(static_cast<int>(id))) {
    slot->OnPropertyRequestTimeout();
    KillTimer(id);
    return;
  } else {
    // A time-out timer that no connection claims any more is not left running.
    KillTimer(id);
  }
  // The file-printer queue: a delete step and a print step at every tick.
  m_core.GetFilePrintQueue().OnFilePrintTimer();
}

LRESULT CQuorWnd::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_RENDERER_NOTIFY:
      OnRendererNotify(static_cast<UINT>(wParam), lParam);
      return 0;
    case WM_PROPERTY_REQUEST_DONE:
      if (const std::shared_ptr<CPropertyRequestSlot> slot =
              m_core.GetEvents().FindPropertyRequest(static_cast<int>(lParam)))
        slot->OnPropertyRequestDone();
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wParam));
      return 0;
    case WM_REBUILD_CONFIG_SHEET:
      return 0;  // no settings sheet is ever open here
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) Loop().PostQuit(0);
      return 0;
    default:
      return 0;
  }
}

int ShowMessageBox(const std::string& text, const char*, UINT type, UINT, int suppressedAnswer) {
  // The text may come from a server (command 3): escaped, it cannot forge log lines.
  const std::string escaped = EscapeForLog(text);
  LogToFileOnly(LOG_WARNING, "QuorWnd", escaped);
  // Nobody sees a box here: the text goes to stderr, an error box as an error.
  WriteConsoleLine((type & 0xF0) == MB_ICONERROR ? LOG_ERROR : LOG_WARNING, escaped);
  return suppressedAnswer;
}

int ShowMessageBoxNoCaption(const std::string& text, UINT type, UINT helpId, int suppressedAnswer) {
  return ShowMessageBox(text, nullptr, type, helpId, suppressedAnswer);
}
