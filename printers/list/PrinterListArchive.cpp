/*
 * Connects the printer list to the configuration archive. Storing writes the listed records in ID
 * order under the list lock, or the kept records when no list is attached. Loading collects
 * checked records here, and Apply hands them to the list only after the whole archive has been
 * read.
 */
#include "printers/list/PrinterListArchive.h"

#include "printers/list/PrinterArchive.h"

std::unique_lock<std::recursive_mutex> CPrinterListArchive::LockForStore() {
  return m_list != nullptr ? m_list->LockList() : std::unique_lock<std::recursive_mutex>();
}

std::int32_t CPrinterListArchive::Count() {
  return static_cast<std::int32_t>(m_list != nullptr ? m_list->GetCount() : m_records.size());
}

void CPrinterListArchive::StoreAll(CArchive& archive) {
  CPrinterArchive printers(archive);
  if (m_list == nullptr) {
    for (const auto& record : m_records) printers.WriteObject(*record);
    return;
  }
  CPrinterListLock lock(*m_list);
  for (const auto& [id, record] : lock.Printers()) {
    printers.WriteObject(*record);
  }
}

void CPrinterListArchive::BeginLoad(std::int32_t count) {
  m_count = static_cast<UINT>(count);
  m_records.clear();
  m_ids.clear();
}

bool CPrinterListArchive::LoadNext(CArchive& archive) {
  CPrinterArchive printers(archive);
  if (!CPrinterList::ReadArchivePrinter(printers, m_records, m_ids)) {
    // The reader may already have failed the archive with its own reason; this reason is given
    // only when it has not.
    if (!archive.Failed()) {
      archive.Fail("a printer record the list refuses");
    }
    return false;
  }
  return true;
}

void CPrinterListArchive::Apply() {
  if (m_list != nullptr) {
    m_list->RestoreFromArchive(m_count, *this);
  }
}
