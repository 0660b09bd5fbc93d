// What the settings sheet and its dialogs use of the client, as small interfaces: the
// configuration with its lock, the printer list, the application core with its main window, and
// the message boxes. The sheet's decisions (data exchange, OK, the class rules) work on these
// alone, so they run without widgets; CCoreSheetServices binds them to the running client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/Configuration.h"
#include "platform/loop/WindowMessage.h"
#include "platform/print/SharedPrinterRead.h"
#include "printers/list/PrinterInfo.h"

// The program that shows the sheet.
enum class UiBuild {
  Service,  // qvn32svc: only its settings modes (/config, /GUI) show anything
  Desktop,  // qvnclnt32, the user's own client
  Library,  // the in-process library inside a host
};

struct SheetVariant {
  UiBuild build = UiBuild::Service;
  // /GUI: the sheet edits the configuration read from the client at guiAddress.
  bool guiMode = false;
  // /config: the sheet edits this machine's configuration, no client runs in this process.
  bool configOnly = false;
  std::string guiAddress;

  // The GUI and configuration-only modes change no running connection.
  bool SettingsTool() const { return guiMode || configOnly; }
};

class ISheetConfiguration {
 public:
  virtual ~ISheetConfiguration() = default;
  // Taken whenever a value is read or written; before the printer list's lock.
  virtual std::recursive_mutex& Lock() = 0;
  virtual CConfiguration& Values() = 0;
};

class ISheetPrinterList {
 public:
  virtual ~ISheetPrinterList() = default;
  virtual int GetSettingRevision() = 0;
  // Under the list's own lock: the revision goes up by one when it still is `noted`.
  virtual void IncrementRevisionIfUnchanged(int noted) = 0;
  // From a hold (TRUE) to its release (FALSE) the changes made are counted once, at the release.
  virtual void HoldRevision(BOOL hold) = 0;
  // Copies of the records in ascending ID order.
  virtual std::vector<CPrinterInfo> Snapshot() = 0;
  virtual void SetPrinterInfo(const CPrinterInfo& record) = 0;
  // Empty: the print system's default printer.
  virtual void SetDefaultPrinter(const std::string& name) = 0;
  // What SetDefaultPrinter asks of the print system, kept on this thread until the returned
  // scope goes (null: nothing is kept): the default printer as the sheet's read of it found it
  // (ISheetCore::CurrentPrinterName), never asked here.
  virtual std::unique_ptr<platform::SharedPrinterRead> ReadAhead() = 0;
  // `window` receives WM_PRINTERLIST_CHANGED on every change of the list.
  virtual void RegisterWindow(HWND window, BOOL add) = 0;
  virtual BOOL SavePrinterList() = 0;
};

class ISheetCore {
 public:
  virtual ~ISheetCore() = default;
  virtual SheetVariant Variant() = 0;
  virtual bool IsAdmin() = 0;
  // The client has listening sockets (a changed port restarts them).
  virtual bool HasListeners() = 0;
  virtual BOOL SetConnectionMode(BOOL skipRestart) = 0;
  // The listeners move to `port`: each is bound there before its old socket closes; when one
  // cannot be, all stay where they are. 0, or the socket error.
  virtual LONG MoveListeners(int port) = 0;
  // /GUI: the port of the remote client's settings exchange.
  virtual void SetRemoteSettingsPort(int port) = 0;
  // The main window's reload (the running client rereads its printers, or the library its own),
  // off the sheet's thread; a failure is said in a box, a success runs `refreshed` on the sheet's
  // thread. A reload under way is not started again: `refreshed` runs when it has succeeded.
  virtual void StartReload(std::function<void()> refreshed) = 0;
  // The connection state the main window shows (0 not connected, 1 listening or connected).
  virtual int GetState() = 0;
  // Gives `known` the current printer's name on the sheet's thread: at once with "Use this
  // printer", with "UseWDefault" once a thread of the client has read the print system's default
  // printer (not at all when it could not be read); nothing on the sheet's thread waits for the
  // print system. The answer is kept for the sheet's OK (ISheetPrinterList::ReadAhead). The
  // caller holds no configuration lock.
  virtual void CurrentPrinterName(std::function<void(const std::string&)> known) = 0;
  // WM_SETTINGS_CLOSED to the main window: 1 OK (save or send), 2 cancel.
  virtual void SettingsClosed(int how) = 0;
  // The desktop program's "&Close": ends the client.
  virtual void CloseClient() = 0;
};

class ISheetBoxes {
 public:
  virtual ~ISheetBoxes() = default;
  // Shows a box (caption null: string 10) or, where nobody can see one, logs the text; returns
  // the answer, or `suppressedAnswer` when nothing was shown. `configBox`: a box of the settings
  // dialogs, shown by the service program whenever it runs them (CQuorWnd::ShowMessageBox).
  virtual int Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer, bool configBox) = 0;
};

// Everything the sheet works with; all outlive the sheet.
struct SheetServices {
  ISheetConfiguration& config;
  ISheetPrinterList& printers;
  ISheetCore& core;
  ISheetBoxes& boxes;

  // "AdminOnly" is set and the user is no administrator. Takes the configuration lock.
  bool RestrictedUser();
};
