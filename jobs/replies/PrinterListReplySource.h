// The replies' view of the printer list and of the configuration, and the list as the source of
// property entries for the request threads.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "jobs/replies/ReplyCommands.h"
#include "printers/list/PrinterList.h"

// Configuration values the replies read, under the configuration lock.
struct ReplySettings {
  BOOL defaultState = TRUE;    // "DefaultState"
  std::string currentPrinter;  // the configuration's current printer name
  BOOL sendProperties = TRUE;  // "SendProperties"
  UINT propertyTimeout = 120;  // "PropertyRequestTimeout", seconds
};

class CPrinterListReplySource : public IReplySource {
 public:
  using SettingsReader = std::function<ReplySettings()>;

  // `readSettings` is called with `configLock` held.
  CPrinterListReplySource(CPrinterList& list, std::recursive_mutex& configLock, SettingsReader readSettings);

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
  void Detach();

 private:
  std::shared_mutex m_mutex;
  CPrinterList* m_list;
};
