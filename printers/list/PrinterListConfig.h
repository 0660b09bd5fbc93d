// What the printer list reads from the client's configuration, and the configuration lock. The
// application core's configuration provides it; until then CRegistryPrinterListConfig reads the
// same values from the settings store.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/config/Configuration.h"
#include "platform/text/WinTypes.h"

class CFullConfiguration;

namespace platform {
class Spooler;
}

struct PrinterListConfigValues {
  BOOL cachePrinterProperties = FALSE;  // "CachePrinterProperties"
  BOOL sendProperties = TRUE;           // "SendProperties"
  BOOL watchPrinters = TRUE;            // "WatchPrinters"
  BOOL setIdList = TRUE;                // "SetIDList"
  int maxCacheWorkerThreads = 10;       // "MaxCacheWorkerThreads"
  long long newId = 0;                  // "newID"
  long long previewPrinterId = 0;       // "PreviewPrinter"
  BOOL defPrintStateOn = TRUE;          // "DefPrintState" is 1: new printers are enabled
  std::vector<std::string> blockProperties;  // "BlockProperties"
  BOOL cachePrinterIds = FALSE;         // "CachePrinterIDs"
  BOOL defaultState = TRUE;             // "DefaultState"
  std::string customMapperFile;         // "CustomMapperFile": printer definitions in front of the built-in ones
  BOOL configMode = FALSE;              // foreground settings mode (/config)
  BOOL remoteSettingsGui = FALSE;       // remote settings GUI (/GUI)
};

class CPrinterListConfig {
 public:
  virtual ~CPrinterListConfig() = default;
  // The configuration lock. Whoever needs it and the printer-list lock takes it first.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The following are called with the configuration lock held.
  virtual void GetValues(PrinterListConfigValues& values) = 0;
  // The current printer: the system default printer with "UseWDefault", else "SelectedPrinter"
  // (possibly empty). FALSE when it cannot be read.
  virtual BOOL GetCurrentPrinterName(std::string& name) = 0;
  // The same without asking the print system: the caller resolves the choice after releasing
  // the configuration lock.
  virtual BOOL GetCurrentPrinterChoice(CurrentPrinterChoice& choice) {
    choice = CurrentPrinterChoice{};
    return GetCurrentPrinterName(choice.selected);
  }
};

class CRegistryPrinterListConfig : public CPrinterListConfig {
 public:
  // `spooler` (which outlives this) tells the system default printer.
  explicit CRegistryPrinterListConfig(platform::Spooler& spooler) : m_spooler(spooler) {}
  void Lock() override { m_lock.lock(); }
  void Unlock() override { m_lock.unlock(); }
  void GetValues(PrinterListConfigValues& values) override;
  BOOL GetCurrentPrinterName(std::string& name) override;
  BOOL GetCurrentPrinterChoice(CurrentPrinterChoice& choice) override;

 private:
  platform::Spooler& m_spooler;
  std::recursive_mutex m_lock;
};

// The live configuration of the application core, under the core's configuration lock. The modes
// are those of the process (/config, /GUI).
class CLivePrinterListConfig : public CPrinterListConfig {
 public:
  CLivePrinterListConfig(CFullConfiguration& config, std::recursive_mutex& lock,
                         platform::Spooler& spooler, BOOL configMode, BOOL remoteSettingsGui);
  void Lock() override { m_lock.lock(); }
  void Unlock() override { m_lock.unlock(); }
  void GetValues(PrinterListConfigValues& values) override;
  BOOL GetCurrentPrinterName(std::string& name) override;
  BOOL GetCurrentPrinterChoice(CurrentPrinterChoice& choice) override;

 private:
  CFullConfiguration& m_config;
  std::recursive_mutex& m_lock;
  platform::Spooler& m_spooler;
  BOOL m_bConfigMode;
  BOOL m_bRemoteSettingsGui;
};
