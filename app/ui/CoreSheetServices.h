// The settings sheet's services bound to a running client's core: its configuration and lock,
// its printer list, and its main window (which saves or sends the settings on
// WM_SETTINGS_CLOSED). A program whose main window does more overrides the core calls.
#pragma once

#include <memory>

#include "app/ui/decisions/SheetServices.h"
#include "printers/list/PrinterList.h"
#include "platform/loop/MessageLoop.h"

class CQvnclntAppImp;

class CCoreSheetServices : public ISheetConfiguration, public ISheetPrinterList, public ISheetCore {
 public:
  // `mainWindow` receives WM_SETTINGS_CLOSED; the core and the window outlive this object, which
  // is made on the sheet's thread.
  CCoreSheetServices(CQvnclntAppImp& core, SheetVariant variant, HWND mainWindow);

  SheetServices Bind(ISheetBoxes& boxes) { return SheetServices{*this, *this, *this, boxes}; }

  // ISheetConfiguration
  std::recursive_mutex& Lock() override;
  CConfiguration& Values() override;
  // ISheetPrinterList
  int GetSettingRevision() override;
  void IncrementRevisionIfUnchanged(int noted) override;
  void HoldRevision(BOOL hold) override;
  std::vector<CPrinterInfo> Snapshot() override;
  void SetPrinterInfo(const CPrinterInfo& record) override;
  void SetDefaultPrinter(const std::string& name) override;
  std::unique_ptr<platform::SharedPrinterRead> ReadAhead() override;
  void RegisterWindow(HWND window, BOOL add) override;
  BOOL SavePrinterList() override;
  // ISheetCore
  SheetVariant Variant() override { return m_variant; }
  bool IsAdmin() override;
  bool HasListeners() override;
  BOOL SetConnectionMode(BOOL skipRestart) override;
  LONG MoveListeners(int port) override;
  void SetRemoteSettingsPort(int port) override;
  void StartReload(std::function<void()> refreshed) override;
  int GetState() override;
  void CurrentPrinterName(std::function<void(const std::string&)> known) override;
  void SettingsClosed(int how) override;
  void CloseClient() override;

 private:
  CQvnclntAppImp& m_core;
  SheetVariant m_variant;
  HWND m_mainWindow;
  std::unique_ptr<CPrinterList::RevisionHold> m_revisionHold;
  platform::MessageLoop& m_loop = platform::MessageLoop::ForCurrentThread();
  // The print system's default printer as the last read of it found it; none before it came.
  struct DefaultRead {
    bool answered = false;
    std::string name;
  };
  DefaultRead m_default;
  // Held while this object exists: an answer that comes later is dropped.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
