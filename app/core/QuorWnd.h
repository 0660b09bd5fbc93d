// CQuorWnd: the hidden main window. The target of the timers (timer 1 and the property-request
// time-outs), of the renderer's notifications and of the property-request completions; where there
// is a desktop (the user interface is set) also of the tray icon, its menu and the settings sheet.
// Message boxes the user cannot see (the service, a quiet run, no desktop) are logged instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/UserInterface.h"
#include "platform/loop/Window.h"
#include "platform/system/ProcessNotifier.h"

constexpr UINT TRASH_TIMER_ID = 1;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_COMMAND = 0x0111;
// The tray icon's notification: lParam 515 double click, 517 right button up.
constexpr UINT WM_TRAY_NOTIFY = WM_USER;
constexpr LPARAM TRAY_DOUBLE_CLICK = 515;
constexpr LPARAM TRAY_CONTEXT_MENU = 517;
// The settings sheet closed: wParam 1 with OK, 2 cancelled.
constexpr UINT WM_SETTINGS_CLOSED = WM_USER + 10;
constexpr WPARAM SETTINGS_OK = 1;
constexpr WPARAM SETTINGS_CANCEL = 2;
// Posted after a printer reread so that an open settings sheet shows the new list.
constexpr UINT WM_REBUILD_CONFIG_SHEET = WM_USER + 20;
// WM_SYSCOMMAND's command that opens the settings sheet of a running per-user client.
constexpr UINT IDM_CONFIGURATION = 101;
// The title of every build's hidden main window; the per-user builds register it under their
// build's class (HiddenWindowClass), so that their other processes (the settings entry, a second
// start of the desktop program, the plug-in) find a running client by it.
constexpr const char kHiddenWindowTitle[] = ".qline Client [Hidden]";

class CQvnclntAppImp;
class CRemoteSettingsClient;
class IUserInterface;

class CQuorWnd : public QvWindowObject {
 public:
  // `core` outlives the window.
  explicit CQuorWnd(CQvnclntAppImp& core);
  ~CQuorWnd() override;

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  CQvnclntAppImp& Core() const { return m_core; }

  // Timer 1 every "TrashInterval" seconds.
  BOOL StartTimer();
  // Registers the window's title under the build's class, so that the user's other processes (the
  // settings entry, a second start, the plug-in) find the running client and can tell the desktop
  // program from the library; of their messages only the settings request is taken.
  BOOL RegisterTitle();

  // The desktop's side (boxes, tray, settings); null: none, boxes are logged. Outlives the window
  // or is reset before it goes.
  void SetUserInterface(IUserInterface* ui) { m_pUi = ui; }
  IUserInterface* GetUserInterface() const { return m_pUi; }
  // Quiet (/q, or no desktop): every box is logged and answered with its suppressed answer.
  void SetQuiet(BOOL quiet) { m_bQuiet = quiet; }

  // The tray icon (where the build has one) and the connection state for the status text.
  BOOL SetTrayState(BOOL show, int state, const char* tipSuffix = nullptr, const char* stateName = nullptr);
  void SetState(int state, const char* name);
  int GetState() const { return m_nState; }
  // Shows, changes or removes the tray icon: state 1 connected, 0 not; the tip is the client's
  // name followed by `tipSuffix`. TRUE also when the user may not see it (nothing to do).
  virtual BOOL UpdateTrayIcon(BOOL show, const char* tipSuffix, int state);
  // The tip: the client's name followed by `suffix`, cut on a character boundary to what the tray
  // takes (127 UTF-16 units).
  static std::string TrayTip(const std::string& suffix);

  // The message box of every part of the client: shown where the build and mode show boxes and a
  // desktop exists (`forceShow`: also in the service program's own settings pages), otherwise
  // logged as a warning and answered with `suppressedAnswer`. From any thread.
  int ShowMessageBox(const std::string& text, const char* caption, UINT type, UINT helpId, int suppressedAnswer,
                     BOOL forceShow = FALSE);
  int ShowMessageBoxNoCaption(const std::string& text, UINT type, UINT helpId, int suppressedAnswer,
                              BOOL forceShow = FALSE);
  // The same box (default caption) shown from the window's loop once the current handler has
  // returned: for callers that must not wait for the user (a connection, a printing thread).
  // From any thread; dropped when the window has gone.
  void PostMessageBox(const std::string& text, UINT type);

  // The settings tool could not read its client's configuration and was not to go on.
  BOOL RemoteReadAbandoned() const { return m_bRemoteReadAbandoned; }
  // The settings tool's last OK could not store the settings on its client.
  BOOL SettingsNotStored() const { return m_bStoreFailed; }
  // The settings sheet at `page`; TRUE when it is open (also when it already was).
  BOOL OpenSettings(int page);
  // The tray menu: "Confi&gure", "&Reload Printers", "&About" and, where the user may end the
  // program, "&Close".
  std::vector<TrayMenuItem> TrayMenuItems();
  BOOL ShowContextMenu();
  // What "&Close" and SC_CLOSE do: the desktop program ends, the service ends on SC_CLOSE only.
  virtual void OnTrayClose();

  // The remote-settings client (a settings tool, /GUI or /config). Reads the configuration of the
  // client at `address` (null: the GUI address) on the remote-settings port and makes it this
  // process's own; TRUE when it was read and applied (or there was nothing to fetch).
  // `port` 0: the remote-settings port (/p).
  BOOL GetRemoteConfiguration(const char* address, UINT port = 0);
  BOOL ReadRmtConfViaCArchive(CRemoteSettingsClient& client);
  // Sends this process's configuration; the peer's result (non-zero: saved), 0 on failure.
  int WriteRmtConfViaCArchive(CRemoteSettingsClient& client);
  // Stores this process's configuration on the client at the GUI address (at the "Port" it had
  // when the sheet opened).
  BOOL StoreRemoteConfiguration();
  // Has the client at `address`:`port` reload its printers and waits until it has; TRUE when it
  // accepted the command and did not report that its reload failed (the print system could not
  // be read: its printers are kept).
  BOOL SendReread(const char* address, UINT port);
  // The client reloads its printers: the one at the GUI address, this process when the client
  // runs here (an open sheet is then made again), else the one listening on this machine's "Port"
  // (/rr, /config). From any thread.
  BOOL ReloadPrinters();
  // A reload the user asked for ("&Reload Printers", the Assignment page's "&Reload"): its work
  // (ReloadWork) runs on the core's printer-list reload thread, one reload at a time, so that
  // this window and every connection go on answering while the print system or the client asked
  // is slow. Once it has ended, on this window's loop: a failure says so in a box, a success runs
  // `refreshed` (may be empty). Asked again while one runs, none is started: its `refreshed` runs
  // with the one under way.
  void OnReloadPrinters(std::function<void()> refreshed = {});
  // "&About" of the tray menu and the system menu: shows the About box.
  void OnAbout();

 protected:
  // What a reload the user asked for does, on the reload thread (the window waits for it before
  // it goes): ReloadPrinters.
  virtual BOOL ReloadWork();

 private:
  // The settings open on a double click or "Confi&gure": in the settings tool after reading the
  // remote client's configuration (a failed read asks whether to go on).
  virtual void OnConfigure();
  virtual void OnSettingsClosed(WPARAM result);
  virtual void OnSysCommand(WPARAM command);
  void OnCommand(UINT command);
  void OnReloadDone(BOOL reloaded);

 protected:
  CQvnclntAppImp& m_core;

 private:
  void OnTimer(UINT id);
  void OnRendererNotify(UINT code, LPARAM job);
  void OnOtherProcess(UINT message, WPARAM wParam);
  int LogBox(const std::string& text, UINT type, int suppressedAnswer);

  // Held while the window exists: what it posts itself checks it first.
  std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
  int m_nState = 0;
  UINT m_nTimer = 0;
  IUserInterface* m_pUi = nullptr;
  platform::ProcessNotifier m_titleTarget;
  BOOL m_bQuiet = FALSE;
  BOOL m_bTrayShown = FALSE;
  // "No tray" has been said on stderr (once per window).
  BOOL m_bNoTrayReported = FALSE;
  int m_nTrayState = 1;
  std::string m_strTipSuffix;
  // The settings tool could not read the remote client's configuration and goes on: OK never
  // stores this machine's configuration onto that client.
  BOOL m_bRemoteReadFailed = FALSE;
  BOOL m_bRemoteReadAbandoned = FALSE;
  // The last OK of the settings tool could not store the settings on the client.
  BOOL m_bStoreFailed = FALSE;
  // The client's "Port" when the sheet opened: where /GUI stores the settings, also when the sheet
  // changed the port (the client listens on the new one only once it has them).
  int m_nSettingsPort = 0;
  // A reload the user asked for is under way, and what runs once it has succeeded.
  BOOL m_bReloading = FALSE;
  std::vector<std::function<void()>> m_reloadWaiters;
};
