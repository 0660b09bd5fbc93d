// The main window's user-facing commands: the tray menu, the system-menu items, the settings
// sheet's opening and closing.
#include <mutex>

#include "app/core/ClientTexts.h"
#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/service/ConsoleMessage.h"
#include "app/service/ServiceInstaller.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/log/DebugLog.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/text/StringTable.h"
#include "jobs/replies/MessageBoxThread.h"
#include "platform/loop/MessageLoop.h"
#include "printers/list/PrinterList.h"

namespace {

constexpr const char* kModule = "QuorWnd";

}  // namespace

BOOL CQuorWnd::RegisterTitle() {
  // Create must succeed before SetTitle is tried. The callback drops lParam and passes only the
  // message and wParam on.
  const bool registered =
      m_titleTarget.Create(HiddenWindowClass(GetClientBuild()),
                           [this](UINT message, WPARAM wParam, LPARAM) { OnOtherProcess(message, wParam); }) &&
      m_titleTarget.SetTitle(kHiddenWindowTitle);
  if (!registered) {
    LogMessage(LOG_WARNING, kModule, "Other processes cannot find the window \"%s\": %s", kHiddenWindowTitle,
               m_titleTarget.Error().c_str());
  }
  return registered ? TRUE : FALSE;
}

void CQuorWnd::OnOtherProcess(UINT message, WPARAM wParam) {
  // Anything else could name memory of this process (a data block, a job): refused.
  if (message != WM_SYSCOMMAND || wParam != IDM_CONFIGURATION) {
    LogMessage(LOG_WARNING, kModule, "Message 0x%x (wParam 0x%lx) from another process refused", message,
               static_cast<unsigned long>(wParam));
    return;
  }
  // Routed through OnMessage to OnSysCommand, which opens the settings at page 0.
  OnMessage(WM_SYSCOMMAND, IDM_CONFIGURATION, 0);
}

BOOL CQuorWnd::OpenSettings(int page) {
  if (m_pUi == nullptr) {
    LogMessage(LOG_WARNING, kModule, "No desktop: the settings cannot be shown");
    return FALSE;
  }
  // An open sheet counts as success; it keeps its current page.
  if (m_pUi->IsSettingsOpen()) return TRUE;
  {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    // Remembered under the lock, so that StoreRemoteConfiguration sends to the port the client
    // listened on when the sheet opened, even if the sheet changes "Port".
    if (const CFullConfiguration* config = m_core.GetConfiguration()) m_nSettingsPort = config->m_nPort;
  }
  LogMessage(LOG_INFO, kModule, "Opening the settings at page %d", page);
  std::string caption = LoadResString(IDS_MANAGER_CAPTION);
  if (m_core.m_bGuiMode) caption += ": " + m_core.m_strGuiAddress;
  return m_pUi->OpenSettings(page, caption) ? TRUE : FALSE;
}

void CQuorWnd::OnConfigure() {
  if (m_pUi && m_pUi->IsSettingsOpen()) {
    m_pUi->RaiseSettings();
    return;
  }
  // With no GUI address this returns TRUE at once, so a local client goes straight to the sheet.
  if (!GetRemoteConfiguration(nullptr)) {
    const int answer = ShowMessageBoxNoCaption(LoadResString(IDS_REMOTE_READ_FAILED),
                                               MB_SYSTEMMODAL | MB_ICONERROR | MB_YESNO, 0, IDOK);
    // When the box is suppressed the answer is IDOK, which is not IDYES, so a quiet run ends here
    // rather than going on.
    if (answer != IDYES) {
      LogMessage(LOG_ERROR, kModule, "The configuration of the client at %s:%d could not be read; the program ends",
                 m_core.m_strGuiAddress.c_str(), m_core.m_nRmtPort);
      m_bRemoteReadAbandoned = TRUE;
      Loop().PostQuit(EXIT_SVC_REMOTE);
      return;
    }
    // The sheet shows this machine's configuration, which must never reach that client.
    m_bRemoteReadFailed = TRUE;
  }
  // The settings tool without a sheet has nothing to do.
  if (!OpenSettings(0) && (m_core.m_bGuiMode || m_core.m_bConfigOnly)) Loop().PostQuit(EXIT_SVC_STARTUP);
}

void CQuorWnd::OnSettingsClosed(WPARAM result) {
  if (result == SETTINGS_OK) {
    // A GUI address means the sheet edited a remote client. Otherwise this machine's configuration
    // is saved locally.
    if (!m_core.m_strGuiAddress.empty()) {
      BOOL stored = FALSE;
      if (m_bRemoteReadFailed) {
        LogMessage(LOG_ERROR, kModule, "The configuration of %s was never read: nothing is stored there",
                   m_core.m_strGuiAddress.c_str());
        ShowMessageBoxNoCaption(LoadResString(IDS_REMOTE_SAVE_FAILED), MB_SYSTEMMODAL | MB_ICONERROR, 0, IDOK);
      } else {
        stored = StoreRemoteConfiguration();
      }
      // Set only on this remote path; the local path leaves any earlier value as it was.
      m_bStoreFailed = !stored;
      // The user's edits are not thrown away: the sheet stays open for another try or Cancel.
      if (!stored && m_pUi && m_pUi->IsSettingsOpen()) {
        m_pUi->RaiseSettings();
        return;
      }
    } else if (CFullConfiguration* config = m_core.GetConfiguration()) {
      BOOL saved = FALSE;
      {
        std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
        // The printer list is saved only once the configuration is saved, and both are saved under
        // one lock.
        saved = config->Save();
        if (saved && m_core.GetPrinterList()) saved = m_core.GetPrinterList()->Save();
      }
      if (!saved) {
        const std::string caption = LoadResString(IDS_ERROR_CAPTION);
        ShowMessageBox(LoadResString(IDS_COULD_NOT_WRITE_CONFIG), caption.c_str(), MB_ICONERROR, 0, IDOK);
      }
    }
  }
  // Cancel reaches this point directly: the sheet closes, and the settings tool quits below.
  if (m_pUi && m_pUi->IsSettingsOpen()) m_pUi->CloseSettings();
  // The settings tool ends with its sheet (with a failure when its settings were not stored).
  if (m_bStoreFailed)
    LogMessage(LOG_ERROR, kModule, "The settings were not stored on the client at %s", m_core.m_strGuiAddress.c_str());
  if (m_core.m_bGuiMode || m_core.m_bConfigOnly) Loop().PostQuit(0);
}

std::vector<TrayMenuItem> CQuorWnd::TrayMenuItems() {
  std::vector<TrayMenuItem> items{{ID_TRAY_CONFIGURE, LoadResString(IDS_MENU_CONFIGURE)},
                                  {ID_TRAY_RELOAD, LoadResString(IDS_MENU_RELOAD)},
                                  {ID_APP_ABOUT_CMD, LoadResString(IDS_MENU_ABOUT)}};
  // Only the desktop program can be ended from its menu, and not by a restricted user.
  bool mayClose = GetClientBuild() == ClientBuild::Desktop;
  if (mayClose) {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    const CFullConfiguration* config = m_core.GetConfiguration();
    // With no configuration, Close stays in the menu.
    if (config && config->m_bAdminOnly && !IsCurrentUserAdmin()) mayClose = false;
  }
  if (mayClose) items.push_back({ID_TRAY_CLOSE, LoadResString(IDS_MENU_CLOSE)});
  return items;
}

BOOL CQuorWnd::ShowContextMenu() {
  if (m_pUi == nullptr) return FALSE;
  return m_pUi->ShowTrayMenu(TrayMenuItems()) ? TRUE : FALSE;
}

void CQuorWnd::OnTrayClose() {
  // Other builds ignore "&Close"; the service ends only through SC_CLOSE in OnSysCommand.
  if (GetClientBuild() != ClientBuild::Desktop) return;
  LogMessage(LOG_INFO, kModule, "Closed by the user");
  Loop().PostQuit(0);
}

void CQuorWnd::OnReloadPrinters(std::function<void()> refreshed) {
  // Queued before the busy check, so a caller that asks during a reload has its callback run when
  // that reload ends.
  if (refreshed) m_reloadWaiters.push_back(std::move(refreshed));
  if (m_bReloading) {
    LogMessage(LOG_INFO, kModule, "The printers are being reloaded already: no second reload is started");
    return;
  }
  m_bReloading = TRUE;
  LogMessage(LOG_INFO, kModule, "Reloading the printers for the user");
  // The completion is posted to the window's loop and runs only while m_pAlive exists, so a window
  // that has gone is never touched.
  std::weak_ptr<bool> alive = m_pAlive;
  platform::MessageLoop& loop = Loop();
  const BOOL queued = m_core.PrinterListReloads().Queue(
      [this, alive](bool) -> std::function<void()> {
        const BOOL reloaded = ReloadWork();
        return [this, alive, reloaded] {
          if (alive.lock()) OnReloadDone(reloaded);
        };
      },
      [&loop](std::function<void()> task) { loop.PostTask(std::move(task)); });
  // No reload thread (the core stops): the reload runs here.
  if (!queued) OnReloadDone(ReloadWork());
}

BOOL CQuorWnd::ReloadWork() { return ReloadPrinters(); }

void CQuorWnd::OnReloadDone(BOOL reloaded) {
  // Cleared before the callbacks run, so a callback may start a new reload.
  m_bReloading = FALSE;
  std::vector<std::function<void()>> waiters;
  // The callbacks are taken out first, so any added meanwhile wait for the next reload. After a
  // failure they are discarded and never run.
  waiters.swap(m_reloadWaiters);
  if (!reloaded) {
    LogMessage(LOG_ERROR, kModule, "The printers could not be reloaded: the list is kept as it was");
    ShowMessageBoxNoCaption(LoadResString(IDS_RELOAD_FAILED), MB_OK, 0, IDOK);
    return;
  }
  LogMessage(LOG_INFO, kModule, "The printers were reloaded");
  for (const std::function<void()>& waiter : waiters) waiter();
}

void CQuorWnd::OnAbout() {
  if (m_pUi) m_pUi->ShowAbout();
}

// OnMessage passes only the low 16 bits of wParam.
void CQuorWnd::OnCommand(UINT command) {
  switch (command) {
    case ID_TRAY_CONFIGURE:
      OnConfigure();
      break;
    case ID_TRAY_RELOAD:
      OnReloadPrinters();
      break;
    case ID_APP_ABOUT_CMD:
      OnAbout();
      break;
    case ID_TRAY_CLOSE:
      OnTrayClose();
      break;
    default:
      break;
  }
}

void CQuorWnd::OnSysCommand(WPARAM command) {
  // Compared exactly before masking, since the mask drops the low four bits (101 would become 96).
  if (command == IDM_CONFIGURATION) {
    OpenSettings(0);
    return;
  }
  switch (command & 0xFFF0) {
    case IDM_ABOUTBOX:
      OnAbout();
      break;
    case SC_CLOSE:
      // Posts the quit directly rather than through OnTrayClose, so SC_CLOSE ends every build.
      Loop().PostQuit(0);
      break;
    default:
      break;
  }
}
