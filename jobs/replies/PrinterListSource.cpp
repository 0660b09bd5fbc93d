/*
 * Gives connections their view of the printer list. Settings are copied under the configuration
 * lock, and the current printer is resolved with no lock held. The configuration lock is then
 * taken again, together with a list snapshot or list lock, to copy the printers. Status reads are
 * shared with the property source. That source checks its list pointer under a shared lock, so
 * Detach, holding it exclusively, waits for reads in progress and makes later ones fail.
 */
#include "jobs/replies/PrinterListSource.h"

#include <utility>

#include "foundation/log/DebugLog.h"
#include "jobs/output/PrinterLookup.h"
#include "jobs/replies/PrinterListReply.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterInfo.h"

CPrinterListSource::CPrinterListSource(CPrinterList& list, std::recursive_mutex& configLock,
                                       SettingsReader readSettings)
    : m_list(list), m_configLock(configLock), m_readSettings(std::move(readSettings)) {}

BOOL CPrinterListSource::GetPrinterName(int printerID, std::string& name) {
  // IDs of zero or below are refused before the list is asked.
  if (printerID <= 0) return FALSE;
  CPrinterInfo info;
  if (!m_list.GetPrinterInfo(static_cast<UINT>(printerID), &info)) return FALSE;
  name = info.m_strName;
  return TRUE;
}

bool CPrinterListSource::IsPreviewPrinter(int printerID) {
  CPrinterInfo info;
  // The class must equal the preview class, ignoring ASCII case; an unknown ID counts as not a
  // preview printer.
  return printerID > 0 && m_list.GetPrinterInfo(static_cast<UINT>(printerID), &info) &&
         platform::EqualsNoCaseAscii(info.m_strClass, CPrinterInfo::kPreviewClass);
}

bool CPrinterListSource::FindPrinterForJob(int printerId, int& foundId, std::string& printerName) {
  ReplySettings settings;
  if (m_readSettings) {
    std::lock_guard<std::recursive_mutex> configLock(m_configLock);
    settings = m_readSettings();
  }
  // The print system may be asked for its default printer: no lock is held meanwhile.
  const std::string current = m_readSettings ? settings.currentPrinter.Resolve(m_list.Spooler()) : std::string();
  std::lock_guard<std::recursive_mutex> lock(m_configLock);
  std::vector<PrinterIdName> printers;
  {
    // The snapshot lives only for this block, and just the ID and name of each printer are kept
    // for the choice.
    CPrinterListSnapshot snapshot(m_list);
    for (std::size_t i = 0; i < snapshot.GetCount(); ++i)
      printers.push_back({snapshot.GetAt(i)->m_nID, snapshot.GetAt(i)->m_strName});
  }
  // An empty list fails before ChoosePrinterForJob is called, leaving foundId and printerName
  // untouched.
  if (printers.empty()) {
    LogMessage(LOG_ERROR, "QvnClnt", "A job for printer ID %d cannot print: the print system has no printer",
               printerId);
    return false;
  }
  if (!ChoosePrinterForJob(printerId, current, printers, foundId, printerName)) {
    LogMessage(LOG_ERROR, "QvnClnt", "A job for printer ID %d cannot print: no printer has that ID", printerId);
    return false;
  }
  return true;
}

void CPrinterListSource::GetPrinterListRecords(std::vector<PrinterListRecord>& records,
                                                    std::string& currentPrinterName) {
  records.clear();
  currentPrinterName.clear();
  ReplySettings settings;
  if (m_readSettings) {
    std::lock_guard<std::recursive_mutex> configLock(m_configLock);
    settings = m_readSettings();
  }
  // The print system may be asked for its default printer: no lock is held meanwhile.
  if (m_readSettings && settings.defaultState) {
    currentPrinterName = settings.currentPrinter.Resolve(m_list.Spooler());
  }
  // The configuration lock is taken before the list lock, in the same order as the settings read.
  std::lock_guard<std::recursive_mutex> configLock(m_configLock);
  CPrinterListLock listLock(m_list);
  for (const auto& [id, printer] : listLock.Printers()) {
    if (printer) {
      records.push_back({printer->m_strName, printer->m_strClass, printer->m_strDriver, printer->m_nID,
                         printer->m_bEnabled != FALSE});
    }
  }
}

namespace {

// Used by both classes, so both apply the same rule: the outputs are written only when both status
// reads succeed.
BOOL ReadPrinterStatus(CPrinterList& list, int printerId, DWORD& spoolerStatus, DWORD& listStatus) {
  int status = 0;
  int bits = 0;
  if (!list.GetPrinterStatusLow(printerId, &status) || !list.GetPrinterStatusHigh(printerId, &bits, FALSE)) {
    return FALSE;
  }
  spoolerStatus = static_cast<DWORD>(status);
  listStatus = static_cast<DWORD>(bits);
  return TRUE;
}

}  // namespace

BOOL CPrinterListSource::GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) {
  return ReadPrinterStatus(m_list, printerId, spoolerStatus, listStatus);
}

int CPrinterListSource::GetSettingRevision() { return m_list.GetSettingRevision(); }

void CPrinterListSource::GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) {
  std::lock_guard<std::recursive_mutex> configLock(m_configLock);
  const ReplySettings settings = m_readSettings ? m_readSettings() : ReplySettings{};
  sendProperties = settings.sendProperties;
  timeoutSeconds = settings.propertyTimeout;
}

BOOL CPrinterListPropertySource::GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest& flags) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_list != nullptr && m_list->GetPrinterProps(printerId, &entry, flags) ? TRUE : FALSE;
}

BOOL CPrinterListPropertySource::GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  // A detached source returns FALSE without touching the outputs.
  return m_list != nullptr ? ReadPrinterStatus(*m_list, printerId, spoolerStatus, listStatus) : FALSE;
}

void CPrinterListPropertySource::Detach() {
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  m_list = nullptr;
}
