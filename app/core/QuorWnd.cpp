#include "app/core/QuorWnd.h"

#include "app/core/ClientTexts.h"
#include "app/core/QvnclntAppImp.h"
#include "app/service/ConsoleMessage.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/text/StringTable.h"
#include "foundation/log/DebugLog.h"
#include "foundation/log/LogText.h"
#include "foundation/config/FullConfiguration.h"
#include "jobs/replies/AsyncPropertyRequest.h"
#include "jobs/replies/MessageBoxThread.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/renderer/RendererContract.h"

CQuorWnd::CQuorWnd(CQvnclntAppImp& core) : m_core(core) {}

namespace {

// What the tray takes of a tip, in UTF-16 units.
constexpr std::size_t kMaxTipUnits = 127;

}  // namespace

CQuorWnd::~CQuorWnd() {
  LogMessage(LOG_INFO, "QuorWnd", "stopping thread");
  // A reload the user asked for works with this window: it ends before the window goes (the
  // core has stopped the reloads at its shut-down already, within its deadline).
  if (m_bReloading) m_core.PrinterListReloads().Stop(std::chrono::milliseconds::max());
  if (m_nTimer) KillTimer(m_nTimer);
  if (m_pUi) {
    if (m_pUi->IsSettingsOpen()) m_pUi->CloseSettings();
    if (m_bTrayShown) m_pUi->RemoveTrayIcon();
    m_bTrayShown = FALSE;
  }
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

BOOL CQuorWnd::SetTrayState(BOOL show, int state, const char* tipSuffix, const char* stateName) {
  if (!UpdateTrayIcon(show, tipSuffix, state)) return FALSE;
  SetState(state, stateName);
  return TRUE;
}

void CQuorWnd::SetState(int state, const char* name) {
  m_nState = state;
  if (m_pUi) m_pUi->UpdateStatusText(state);
  if (name) LogMessage(LOG_INFO, "QuorWnd", "State change to : %s", name);
}

BOOL CQuorWnd::UpdateTrayIcon(BOOL show, const char* tipSuffix, int state) {
  // The service keeps the state without an icon.
  if (!IsPerUserBuild()) return TRUE;
  {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    const CFullConfiguration* config = m_core.GetConfiguration();
    // A user who may not open the settings gets no icon at all.
    if (config == nullptr || (config->m_bRestrictGUI && !IsCurrentUserAdmin())) return TRUE;
  }
  if (m_pUi == nullptr) {
    LogMessage(LOG_INFO, "QuorWnd", "no wnd");
    return FALSE;
  }
  // Without a tray (a panel that starts after the autostart programs) the icon is still handed to
  // the toolkit, which puts it into the tray that appears; the user learns once why none shows.
  const BOOL trayThere = m_pUi->IsTrayAvailable() ? TRUE : FALSE;
  if (!trayThere) {
    LogMessage(LOG_INFO, "QuorWnd", "no wnd");
    if (show && !m_bNoTrayReported) {
      m_bNoTrayReported = TRUE;
      LogMessage(LOG_WARNING, "QuorWnd",
                 "The desktop has no tray (notification area): the icon shows once a tray starts");
    }
  }
  bool done = true;
  if (!show) {
    if (!m_bTrayShown) {
      LogMessage(LOG_INFO, "QuorWnd", "not there");
    } else {
      m_bTrayShown = FALSE;
      done = m_pUi->RemoveTrayIcon();
    }
  } else {
    m_strTipSuffix = tipSuffix ? tipSuffix : "";
    m_nTrayState = state != 0 ? 1 : 0;
    m_bTrayShown = TRUE;
    done = m_pUi->ShowTrayIcon(m_nTrayState, TrayTip(m_strTipSuffix));
  }
  return done && trayThere ? TRUE : FALSE;
}

std::string CQuorWnd::TrayTip(const std::string& suffix) {
  std::string tip = LoadResString(IDS_CLIENT_NAME) + suffix;
  // Cut between two characters of the UTF-8 text, never inside one: a character of four bytes
  // takes two units, every other one.
  std::size_t units = 0;
  for (std::size_t i = 0; i < tip.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(tip[i]);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
    if (units > kMaxTipUnits) {
      tip.resize(i);
      break;
    }
  }
  return tip;
}

int CQuorWnd::LogBox(const std::string& text, UINT type, int suppressedAnswer) {
  // The text may come from a server (command 3): escaped, it cannot forge log lines.
  const std::string escaped = EscapeForLog(text);
  LogToFileOnly(LOG_WARNING, "QuorWnd", escaped);
  // Nobody sees a box here: the text goes to stderr, an error box as an error.
  WriteConsoleLine((type & 0xF0) == MB_ICONERROR ? LOG_ERROR : LOG_WARNING, escaped);
  return suppressedAnswer;
}

int CQuorWnd::ShowMessageBox(const std::string& text, const char* caption, UINT type, UINT, int suppressedAnswer,
                             BOOL forceShow) {
  // The service shows boxes only as the settings tool; the per-user builds in every mode.
  const bool settingsTool = m_core.m_bGuiMode || m_core.m_bConfigOnly || forceShow;
  if (m_pUi == nullptr || m_bQuiet || m_core.m_bQuiet || (!IsPerUserBuild() && !settingsTool))
    return LogBox(text, type, suppressedAnswer);
  return m_pUi->ShowBox(text, caption ? std::string(caption) : LoadResString(IDS_CLIENT_NAME), type);
}

int CQuorWnd::ShowMessageBoxNoCaption(const std::string& text, UINT type, UINT helpId, int suppressedAnswer,
                                      BOOL forceShow) {
  return ShowMessageBox(text, nullptr, type, helpId, suppressedAnswer, forceShow);
}

void CQuorWnd::PostMessageBox(const std::string& text, UINT type) {
  std::weak_ptr<bool> alive = m_pAlive;
  Loop().PostTask([this, alive, text, type] {
    if (alive.lock()) ShowMessageBoxNoCaption(text, type, 0, IDOK);
  });
}

void CQuorWnd::OnRendererNotify(UINT code, LPARAM lParam) {
  const QVEMFJOB job = static_cast<QVEMFJOB>(lParam);
  CQVViewHandler& renderer = m_core.GetRenderer();
  switch (code) {
    case RENDERER_NOTIFY_STOP:
    case RENDERER_NOTIFY_VIEW_CLOSED:
      // The library's renderer jobs have no view of their own to close.
      if (code == RENDERER_NOTIFY_VIEW_CLOSED && GetClientBuild() != ClientBuild::InProcess && renderer.IsLoaded() &&
          renderer.QVEMFCloseView)
        renderer.QVEMFCloseView(job);
      // A job that no connection owns is ended here (once, when it was handed over).
      if (!m_core.OnViewClosedByUser(job, code)) renderer.EndHandedOver(job);
      QvPostMessage(this, WM_RENDERER_NOTIFY,
                    code == RENDERER_NOTIFY_STOP ? RENDERER_NOTIFY_WRITE_FAILED : RENDERER_NOTIFY_WRITE_DONE, lParam);
      break;
    case RENDERER_NOTIFY_WRITE_DONE:
    case RENDERER_NOTIFY_WRITE_FAILED:
    case RENDERER_NOTIFY_PRINTED:
    case RENDERER_NOTIFY_PRINT_FAILED:
      m_core.NotifyViewJob(job, code);
      break;
    default:
      break;
  }
}

void CQuorWnd::OnTimer(UINT id) {
  if (id == TRASH_TIMER_ID) {
    m_core.CheckConnections();
  } else if (m_core.OnPropertyRequestTimer(id)) {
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
      m_core.OnPropertyRequestDone(static_cast<int>(lParam));
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wParam));
      return 0;
    case WM_REBUILD_CONFIG_SHEET:
      // An open sheet shows the reread printers: it is made again at its page.
      if (m_pUi && m_pUi->IsSettingsOpen()) {
        const int page = m_pUi->SettingsPage();
        m_pUi->CloseSettings();
        OpenSettings(page);
      }
      return 0;
    case WM_TRAY_NOTIFY:
      if (lParam == TRAY_DOUBLE_CLICK) {
        if (m_pUi && m_pUi->IsSettingsOpen())
          m_pUi->RaiseSettings();
        else
          OnConfigure();
      } else if (lParam == TRAY_CONTEXT_MENU) {
        ShowContextMenu();
      }
      return 0;
    case WM_SETTINGS_CLOSED:
      OnSettingsClosed(wParam);
      return 0;
    case WM_COMMAND:
      OnCommand(static_cast<UINT>(wParam & 0xFFFF));
      return 0;
    case WM_SYSCOMMAND:
      OnSysCommand(wParam);
      return 0;
    default:
      return 0;
  }
}
