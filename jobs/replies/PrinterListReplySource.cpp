/*
 * Adapts the printer list and configuration for the replies. List records and the current name are
 * read with the configuration lock taken first and then the list lock. Status and revision come
 * from the list directly. The property source reads its list pointer under a shared lock, so
 * Detach, which takes it exclusively, waits for builds in progress and makes later ones fail.
 */
#include "jobs/replies/PrinterListReplySource.h"

#include <utility>

CPrinterListReplySource::CPrinterListReplySource(CPrinterList& list, std::recursive_mutex& configLock,
                                                 SettingsReader readSettings)
    : m_list(list), m_configLock(configLock), m_readSettings(std::move(readSettings)) {}

void CPrinterListReplySource::GetPrinterListRecords(std::vector<PrinterListRecord>& records,
                                                    std::string& currentPrinterName) {
  records.clear();
  currentPrinterName.clear();
  // Both locks are held across the settings read and the copy, so the name and the records are
  // taken together.
  std::lock_guard<std::recursive_mutex> configLock(m_configLock);
  CPrinterListLock listLock(m_list);
  if (m_readSettings) {
    ReplySettings settings = m_readSettings();
    if (settings.defaultState) {
      currentPrinterName = std::move(settings.currentPrinter);
    }
  }
  for (const auto& [id, printer] : listLock.Printers()) {
    if (printer) {
      records.push_back({printer->m_strName, printer->m_strClass, printer->m_strDriver, printer->m_nID,
                         printer->m_bEnabled != FALSE});
    }
  }
}

BOOL CPrinterListReplySource::GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) {
  int status = 0;
  int bits = 0;
  // Both status reads must succeed; otherwise the outputs are left untouched.
  if (!m_list.GetPrinterStatusLow(printerId, &status) || !m_list.GetPrinterStatusHigh(printerId, &bits, FALSE)) {
    return FALSE;
  }
  spoolerStatus = static_cast<DWORD>(status);
  listStatus = static_cast<DWORD>(bits);
  return TRUE;
}

int CPrinterListReplySource::GetSettingRevision() { return m_list.GetSettingRevision(); }

void CPrinterListReplySource::GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) {
  std::lock_guard<std::recursive_mutex> configLock(m_configLock);
  // Without a reader, the ReplySettings defaults apply: properties are on and the time-out is 120
  // seconds.
  const ReplySettings settings = m_readSettings ? m_readSettings() : ReplySettings{};
  sendProperties = settings.sendProperties;
  timeoutSeconds = settings.propertyTimeout;
}

BOOL CPrinterListPropertySource::GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest& flags) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_list != nullptr && m_list->GetPrinterProps(printerId, &entry, flags) ? TRUE : FALSE;
}

void CPrinterListPropertySource::Detach() {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_list = nullptr;
}
