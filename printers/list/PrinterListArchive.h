// CPrinterListArchive: the printer list as the configuration archive sees it. Storing writes the
// live list under its lock; loading reads the printers into records kept here, which the caller
// gives to the list (Apply) only once the whole archive has been read. Without a list (a settings
// tool's copy) the kept records are what is stored.
#pragma once

#include <set>
#include <vector>

#include "foundation/archive/ConfigurationArchive.h"
#include "printers/list/PrinterList.h"

class CPrinterListArchive : public IConfigurationPrinters {
 public:
  // `list` may be null for loading only (the records are then only kept).
  explicit CPrinterListArchive(CPrinterList* list) : m_list(list) {}

  std::unique_lock<std::recursive_mutex> LockForStore() override;
  std::int32_t Count() override;
  void StoreAll(CArchive& archive) override;
  void BeginLoad(std::int32_t count) override;
  bool LoadNext(CArchive& archive) override;

  // The printers read, in stream order.
  std::vector<CPrinterList::PrinterPtr>& Records() { return m_records; }
  // Once the whole configuration is read: the list restores its printers from the records read
  // (and saves itself).
  void Apply();

 private:
  CPrinterList* m_list;
  UINT m_count = 0;  // the printers the archive announced
  std::vector<CPrinterList::PrinterPtr> m_records;
  std::set<int> m_ids;
};
