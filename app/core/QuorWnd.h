// CQuorWnd: the hidden main window. The target of the timers (timer 1 and the property-request
// time-outs), of the renderer's notifications and of the property-request completions; the
// message boxes of the service are logged, as the service has no desktop.
#pragma once

#include <string>

#include "platform/loop/Window.h"

constexpr UINT TRASH_TIMER_ID = 1;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT WM_DESTROY = 0x0002;
// Posted after a printer reread so that an open settings sheet shows the new list.
constexpr UINT WM_REBUILD_CONFIG_SHEET = WM_USER + 20;
// WM_SYSCOMMAND's command that opens the settings sheet of a running per-user client.
constexpr UINT IDM_CONFIGURATION = 101;
// The title of every build's hidden main window; the per-user builds register it, so that their
// other processes (the settings entry, the plug-in) find a running client by it.
constexpr const char kHiddenWindowTitle[] = ".qline Client [Hidden]";
// The class of the hidden main windows that carry that title.
constexpr const char kHiddenWindowClass[] = "QuorWnd";

class CQvnclntAppImp;
class CRemoteSettingsClient;

class CQuorWnd : public QvWindowObject {
 public:
  // `core` outlives the window.
  explicit CQuorWnd(CQvnclntAppImp& core);
  ~CQuorWnd() override;

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Timer 1 every "TrashInterval" seconds.
  BOOL StartTimer();
  // The service has no tray icon: only the connection state is kept (SetState).
  BOOL SetTrayState(BOOL show, int state, const char* tipSuffix = nullptr, const char* stateName = nullptr);
  void SetState(int state, const char* name);
  int GetState() const { return m_nState; }

  // The remote-settings client (a settings tool, /GUI or /config). Reads the configuration of the
  // client at `address` (null: the GUI address) on the remote-settings port and makes it this
  // process's own; TRUE when it was read and applied (or there was nothing to fetch).
  // `port` 0: the remote-settings port (/p).
  BOOL GetRemoteConfiguration(const char* address, UINT port = 0);
  BOOL ReadRmtConfViaCArchive(CRemoteSettingsClient& client);
  // Sends this process's configuration; the peer's result (non-zero: saved), 0 on failure.
  int WriteRmtConfViaCArchive(CRemoteSettingsClient& client);
  // Stores this process's configuration on the client at the GUI address (at its "Port").
  BOOL StoreRemoteConfiguration();
  // Has the client at `address`:`port` reload its printers; TRUE when it accepted the command.
  BOOL SendReread(const char* address, UINT port);
  BOOL ReloadPrinters();

 private:
  void OnTimer(UINT id);
  void OnRendererNotify(UINT code, LPARAM job);

  CQvnclntAppImp& m_core;
  int m_nState = 0;
  UINT m_nTimer = 0;
};

// The message box of every subsystem: the service (and every quiet run) logs the text as a
// warning and answers `suppressedAnswer`.
int ShowMessageBox(const std::string& text, const char* caption, UINT type, UINT helpId, int suppressedAnswer);
int ShowMessageBoxNoCaption(const std::string& text, UINT type, UINT helpId, int suppressedAnswer);
