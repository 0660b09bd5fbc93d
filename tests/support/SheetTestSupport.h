// The settings sheet's services for tests: a configuration of its own, a printer list in memory
// that tells its registered windows of changes as the real one does, a core that records what
// the sheet asked of it, and boxes that record what would have been shown.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/decisions/SheetServices.h"
#include "platform/loop/Window.h"
#include "printers/list/PrinterList.h"

namespace sheettest {

class TestConfiguration : public ISheetConfiguration {
 public:
  std::recursive_mutex& Lock() override { return lock; }
  CConfiguration& Values() override { return values; }

  std::recursive_mutex lock;
  CConfiguration values;
};

class TestPrinterList : public ISheetPrinterList {
 public:
  int GetSettingRevision() override { return revision; }
  void IncrementRevisionIfUnchanged(int noted) override {
    if (revision == noted) ++revision;
  }
  void HoldRevision(BOOL hold) override { holds.push_back(hold); }
  std::vector<CPrinterInfo> Snapshot() override { return records; }
  void SetPrinterInfo(const CPrinterInfo& record) override { applied.push_back(record); }
  void SetDefaultPrinter(const std::string& name) override { defaultPrinters.push_back(name); }
  std::unique_ptr<platform::SharedPrinterRead> ReadAhead() override { return nullptr; }
  void RegisterWindow(HWND window, BOOL add) override {
    auto it = std::find(windows.begin(), windows.end(), window);
    if (add && it == windows.end()) windows.push_back(window);
    if (!add && it != windows.end()) windows.erase(it);
  }
  BOOL SavePrinterList() override {
    ++saves;
    return saveResult;
  }

  // The holds of the revision, in order (TRUE: held, FALSE: released).
  std::vector<BOOL> holds;

  // Changes of the list, told to the registered windows.
  void Add(int id, const std::string& name, bool enabled = true, const std::string& printerClass = "") {
    CPrinterInfo record;
    record.m_nID = id;
    record.m_strName = name;
    record.m_bEnabled = enabled ? TRUE : FALSE;
    record.m_strClass = printerClass;
    records.push_back(record);
    std::sort(records.begin(), records.end(), [](const CPrinterInfo& a, const CPrinterInfo& b) { return a.m_nID < b.m_nID; });
  }
  void Remove(int id) {
    records.erase(std::remove_if(records.begin(), records.end(), [id](const CPrinterInfo& r) { return r.m_nID == id; }),
                  records.end());
  }
  void NotifyWindows() {
    for (HWND window : windows) QvPostMessage(window, WM_PRINTERLIST_CHANGED, 0, 0);
  }

  std::vector<CPrinterInfo> records;
  int revision = 2;
  std::vector<CPrinterInfo> applied;
  std::vector<std::string> defaultPrinters;
  std::vector<HWND> windows;
  BOOL saveResult = TRUE;
  int saves = 0;
};

class TestCore : public ISheetCore {
 public:
  SheetVariant Variant() override { return variant; }
  bool IsAdmin() override { return admin; }
  bool HasListeners() override { return listeners; }
  BOOL SetConnectionMode(BOOL skipRestart) override {
    connectionModes.push_back(skipRestart);
    return TRUE;
  }
  LONG MoveListeners(int port) override {
    moves.push_back(port);
    return moveError;
  }
  void SetRemoteSettingsPort(int port) override { remotePort = port; }
  // Records the reload; the test ends it with EndReload.
  void StartReload(std::function<void()> refreshed) override {
    ++reloads;
    if (refreshed) waiting.push_back(std::move(refreshed));
  }
  // The reload ends: what waited for it runs when it succeeded.
  void EndReload(bool reloaded) {
    std::vector<std::function<void()>> done;
    done.swap(waiting);
    if (reloaded) {
      for (const auto& refreshed : done) refreshed();
    }
  }
  int GetState() override { return state; }
  // At once, or with `currentLater` when the test says it came (CurrentPrinterCame).
  void CurrentPrinterName(std::function<void(const std::string&)> known) override {
    if (currentLater) {
      pendingCurrent.push_back(std::move(known));
    } else {
      known(currentPrinter);
    }
  }
  void CurrentPrinterCame() {
    std::vector<std::function<void(const std::string&)>> pending;
    pending.swap(pendingCurrent);
    for (const auto& known : pending) known(currentPrinter);
  }
  void SettingsClosed(int how) override { closed.push_back(how); }
  void CloseClient() override { ++closeClient; }

  SheetVariant variant;
  bool admin = true;
  bool listeners = true;
  std::vector<BOOL> connectionModes;
  std::vector<int> moves;
  LONG moveError = 0;
  int remotePort = -1;
  int reloads = 0;
  std::vector<std::function<void()>> waiting;
  int state = 1;
  std::string currentPrinter;
  bool currentLater = false;
  std::vector<std::function<void(const std::string&)>> pendingCurrent;
  std::vector<int> closed;
  int closeClient = 0;
};

class TestBoxes : public ISheetBoxes {
 public:
  struct Box {
    std::string text;
    std::string caption;
    UINT type;
    bool configBox;
  };
  int Show(const std::string& text, const char* caption, UINT type, int, bool configBox) override {
    shown.push_back({text, caption != nullptr ? caption : "", type, configBox});
    if (whileShown) whileShown();
    return answer;
  }
  std::vector<Box> shown;
  int answer = 1;
  // Runs while a box is "open" (before it is answered).
  std::function<void()> whileShown;
};

struct TestServices {
  TestConfiguration config;
  TestPrinterList printers;
  TestCore core;
  TestBoxes boxes;
  SheetServices Bind() { return SheetServices{config, printers, core, boxes}; }
};

}  // namespace sheettest
