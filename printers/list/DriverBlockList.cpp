/*
 * Keeps a set of driver names under a mutex and marks records against it.
 */
#include "printers/list/DriverBlockList.h"

#include "printers/list/PrinterInfo.h"

void CDriverBlockList::SetBlockList(const std::vector<std::string>& drivers) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_drivers.clear();
  for (const std::string& driver : drivers) {
    // Empty names are skipped, so a record with no driver is never marked blocked.
    if (!driver.empty()) {
      m_drivers.insert(driver);
    }
  }
}

void CDriverBlockList::IsBlocked(CPrinterInfo& record) {
  std::lock_guard<std::mutex> guard(m_lock);
  record.m_bBlocked = m_drivers.count(record.m_strDriver) != 0 ? TRUE : FALSE;
}
