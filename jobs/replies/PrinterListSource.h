// The printer list as the connections read it (over the live configuration), and the list as the
// source of property entries for the request threads.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/config/Configuration.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/replies/AsyncPropertyRequest.h"
#include "printers/list/PrinterList.h"

// Configuration values the printer list's readers need, read under the configuration lock.
struct ReplySettings {
  BOOL defaultState = TRUE;    // "DefaultState"
  CurrentPrinterChoice currentPrinter;  // the configuration's current printer
  BOOL sendProperties = TRUE;  // "SendProperties"
  UINT propertyTimeout = 120;  // "PropertyRequestTimeout", seconds
};

class CPrinterListSource : public IClientPrinters {
 public:
  using SettingsReader = std::function<ReplySettings()>;

  // `readSettings` is called with `configLock` held.
  CPrinterListSource(CPrinterList& list, std::recursive_mutex& configLock, SettingsReader readSettings);

  BOOL GetPrinterName(int printerID, std::string& name) override;
  bool IsPreviewPrinter(int printerID) override;
  bool FindPrinterForJob(int printerId, int& foundId, std::string& printerName) override;
  void GetPrinterListRecords(std::vector<PrinterListRecord>& records, std::string& currentPrinterName) override;
  BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) override;
  int GetSettingRevision() override;
  void GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) override;

 private:
  CPrinterList& m_list;
  std::recursive_mutex& m_configLock;
  SettingsReader m_readSettings;
};

// Request threads share ownership of this source, not of the list: before the list goes, its owner
// detaches the source, which waits for the entries being built and fails every later request.
class CPrinterListPropertySource : public IPrinterPropertySource {
 public:
  explicit CPrinterListPropertySource(CPrinterList& list) : m_list(&list) {}
  BOOL GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest& flags) override;
  BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) override;
  void Detach();

 private:
  std::shared_mutex m_mutex;
  CPrinterList* m_list;
};
