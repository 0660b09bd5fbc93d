// The replies' view of the printer list and of its configuration.
#pragma once

#include <functional>

#include "jobs/ReplyCommands.h"
#include "printers/PrinterList.h"
#include "printers/PrinterListConfig.h"

class CPrinterListReplySource : public IReplySource {
 public:
  // Reads a printer's spooler status and list status bits (-1: the default printer).
  using StatusReader = std::function<BOOL(int printerId, DWORD& spoolerStatus, DWORD& listStatus)>;

  // `timeoutSeconds` is the configuration's "PropertyRequestTimeout"; without `readStatus` every
  // status request is answered as one that cannot be read.
  CPrinterListReplySource(CPrinterList& list, CPrinterListConfig& config, UINT timeoutSeconds,
                          StatusReader readStatus);

  void GetPrinterListRecords(std::vector<PrinterListRecord>& records, std::string& currentPrinterName) override;
  BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) override;
  int GetSettingRevision() override;
  void GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) override;

 private:
  CPrinterList& m_list;
  CPrinterListConfig& m_config;
  UINT m_timeoutSeconds;
  StatusReader m_readStatus;
};
