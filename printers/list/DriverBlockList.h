// The drivers whose printers never have their properties gathered ("BlockProperties"): a printer
// whose driver name is listed (exact comparison) is marked blocked, so that property requests get
// the empty entry and the cache leaves it alone.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

class CPrinterInfo;

class CDriverBlockList {
 public:
  // Replaces the listed driver names.
  void SetBlockList(const std::vector<std::string>& drivers);
  // Marks the record blocked when its driver is listed, else not blocked.
  void IsBlocked(CPrinterInfo& record);

 private:
  // A leaf lock: nothing is called while it is held.
  std::mutex m_lock;
  std::set<std::string> m_drivers;
};
