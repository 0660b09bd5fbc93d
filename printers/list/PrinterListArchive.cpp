#include "printers/list/PrinterListArchive.h"

#include "printers/list/PrinterArchive.h"

std::unique_lock<std::recursive_mutex> CPrinterListArchive::LockForStore() {
  return m_list != nullptr ? m_list->LockList() : std::unique_lock<std::recursive_mutex>();
}

std::int32_t CPrinterListArchive::Count() {
  return m_list != nullptr ? static_cast<std::int32_t>(m_list->GetCount()) : 0;
}

void CPrinterListArchive::StoreAll(CArchive& archive) {
  if (m_list == nullptr) {
    return;
  }
  CPrinterArchive printers(archive);
  CPrinterListLock lock(*m_list);
  for (const auto& [id, record] : lock.Printers()) {
    printers.WriteObject(*record);
  }
}

bool CPrinterListArchive::LoadAll(CArchive& archive, std::int32_t count) {
  CPrinterArchive printers(archive);
  if (!CPrinterList::ReadArchivePrinters(static_cast<UINT>(count), printers, m_records)) {
    if (!archive.Failed()) {
      archive.Fail("a printer record the list refuses");
    }
    return false;
  }
  return true;
}

void CPrinterListArchive::Apply() {
  if (m_list != nullptr) {
    m_list->ReplaceFromRecords(m_records);
  }
}
