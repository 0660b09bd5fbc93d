/*
 * Answers reply queries from the printer list and its configuration. The printer records and the
 * current printer's name are read under the configuration lock and then the list lock, always in
 * that order. The property settings need only the configuration lock. Status reads go to the
 * injected reader, and the setting revision is read from the list without either lock.
 */
#include "jobs/PrinterListReplySource.h"

#include <utility>

namespace {

// Holds the configuration lock for its life.
class ConfigLock {
 public:
  explicit ConfigLock(CPrinterListConfig& config) : m_config(config) { m_config.Lock(); }
  ~ConfigLock() { m_config.Unlock(); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  CPrinterListConfig& m_config;
};

}  // namespace

CPrinterListReplySource::CPrinterListReplySource(CPrinterList& list, CPrinterListConfig& config,
                                                 UINT timeoutSeconds, StatusReader readStatus)
    : m_list(list), m_config(config), m_timeoutSeconds(timeoutSeconds), m_readStatus(std::move(readStatus)) {}

void CPrinterListReplySource::GetPrinterListRecords(std::vector<PrinterListRecord>& records,
                                                    std::string& currentPrinterName) {
  // Both outputs are emptied first, so that a caller sees no leftovers. The name stays empty
  // unless defaultState is set and it can be read.
  records.clear();
  currentPrinterName.clear();
  ConfigLock configLock(m_config);
  CPrinterListLock listLock(m_list);
  PrinterListConfigValues values;
  m_config.GetValues(values);
  if (values.defaultState && !m_config.GetCurrentPrinterName(currentPrinterName)) {
    currentPrinterName.clear();
  }
  for (const auto& [id, printer] : listLock.Printers()) {
    // A null entry in the list is skipped and not reported.
    if (printer) {
      records.push_back({printer->m_strName, printer->m_strClass, printer->m_strDriver, printer->m_nID,
                         printer->m_bEnabled != FALSE});
    }
  }
}

BOOL CPrinterListReplySource::GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) {
  return m_readStatus ? m_readStatus(printerId, spoolerStatus, listStatus) : FALSE;
}

int CPrinterListReplySource::GetSettingRevision() { return m_list.GetSettingRevision(); }

void CPrinterListReplySource::GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) {
  ConfigLock configLock(m_config);
  PrinterListConfigValues values;
  m_config.GetValues(values);
  sendProperties = values.sendProperties;
  timeoutSeconds = m_timeoutSeconds;
}
