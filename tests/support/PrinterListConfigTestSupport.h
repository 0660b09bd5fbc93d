// A configuration for printer-list tests: values set by the test, a recursive configuration lock
// with a hook that runs before each Lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/print/Spooler.h"
#include "printers/list/PrinterListConfig.h"

class CTestConfig : public CPrinterListConfig {
 public:
  PrinterListConfigValues values;
  std::string currentPrinter;
  std::function<void()> onLock;

  void Lock() override {
    if (onLock) onLock();
    m_lock.lock();
  }
  void Unlock() override { m_lock.unlock(); }
  bool TryLock() { return m_lock.try_lock(); }
  void GetValues(PrinterListConfigValues& v) override { v = values; }
  // When set, the current printer is this print system's default printer ("UseWDefault").
  platform::Spooler* followDefault = nullptr;
  // Resolved as the client's configurations resolve it (an answer read ahead is taken).
  BOOL GetCurrentPrinterName(std::string& name) override {
    CurrentPrinterChoice choice;
    GetCurrentPrinterChoice(choice);
    if (followDefault == nullptr) {
      name = currentPrinter;
      return TRUE;
    }
    return choice.Resolve(*followDefault, name) ? TRUE : FALSE;
  }
  BOOL GetCurrentPrinterChoice(CurrentPrinterChoice& choice) override {
    choice = CurrentPrinterChoice{};
    choice.systemDefault = followDefault != nullptr;
    if (followDefault == nullptr) choice.selected = currentPrinter;
    return TRUE;
  }

 private:
  std::recursive_mutex m_lock;
};
