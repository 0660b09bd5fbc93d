/*
 * Reads the spooler's printers once into entries with a removed flag. Get scans forward from the
 * index past removed entries and leaves the index on the name it returns. RemoveFromScope hides
 * entries by name, and GetDriver reads the driver at the current index.
 */
#include "printers/list/PrinterIter.h"

#include "foundation/log/DebugLog.h"
#include "platform/print/SharedPrinterRead.h"
#include "printers/list/PrinterNames.h"

namespace {
constexpr const char* kModule = "PrinterIter";
}

CPrinterIter::CPrinterIter(platform::Spooler& spooler) : m_spooler(spooler) {
  // The server name is empty: the local spooler.
  LogMessage(LOG_INFO, kModule, "Printer iterator for server '%s' created.", "");
}

BOOL CPrinterIter::Init() {
  // A second Init keeps the first snapshot and reads nothing.
  if (m_valid) {
    return TRUE;
  }
  LogMessage(LOG_INFO, kModule, "Reading printer information...");
  std::vector<platform::SpoolerPrinter> printers;
  // On failure the entries and validity stay as they were.
  if (!platform::SharedPrinterRead::Read(m_spooler, printers)) {
    // Printers that could not be read must not be taken for removed ones.
    if (m_spooler.LastReadAnswered()) {
      LogMessage(LOG_ERROR, kModule, "No printers read: %s answered with an error: %s",
                 m_spooler.SchedulerName().c_str(), m_spooler.LastErrorText().c_str());
    } else {
      LogMessage(LOG_ERROR, kModule, "No print system: %s did not answer: %s", m_spooler.SchedulerName().c_str(),
                 m_spooler.LastErrorText().c_str());
    }
    return FALSE;
  }
  // An empty spooler list returns TRUE but leaves the iterator invalid, so First yields FALSE at
  // once and RemoveFromScope finds nothing.
  if (printers.empty()) {
    LogMessage(LOG_INFO, kModule, "No printers present.");
    return TRUE;
  }
  m_entries.clear();
  for (auto& printer : printers) {
    m_entries.push_back(Entry{std::move(printer), false});
  }
  m_valid = true;
  return TRUE;
}

BOOL CPrinterIter::Get(std::string* name) {
  if (name == nullptr || !m_valid) {
    return FALSE;
  }
  // With entries A, B (removed), C and index 1, the loop moves to 2 and returns C; the next Next
  // reaches 3 and yields FALSE.
  for (; m_index < m_entries.size(); ++m_index) {
    if (!m_entries[m_index].removed) {
      *name = m_entries[m_index].printer.name;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CPrinterIter::RemoveFromScope(const char* name, std::string* driver) {
  if (name == nullptr || !m_valid) {
    return FALSE;
  }
  for (Entry& entry : m_entries) {
    // Only the first visible match is hidden; a second entry with an equal name stays visible.
    if (!entry.removed && PrinterNamesEqualAsciiNoCase(entry.printer.name, name)) {
      LogMessage(LOG_INFO, kModule, "Removing printer '%s' from iterator scope.", name);
      if (driver != nullptr) {
        *driver = entry.printer.driver;
      }
      entry.removed = true;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CPrinterIter::GetDriver(std::string* driver) {
  // Removed entries are not skipped here; right after Get, this is the driver of the printer it
  // returned.
  if (driver == nullptr || !m_valid || m_index >= m_entries.size()) {
    return FALSE;
  }
  *driver = m_entries[m_index].printer.driver;
  return TRUE;
}
