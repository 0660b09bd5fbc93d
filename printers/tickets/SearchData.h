// CSearchData: what selects a printer definition in the database: the printer's driver name as the
// print system reports it (the printer's make and model).
#pragma once

#include <string>

class CSearchData {
 public:
  virtual ~CSearchData() = default;

  void Clear() {
    m_driverName.clear();
    m_reserved = 0;
  }
  // Clears the search data and takes the printer's driver name; false (logged) when the printer
  // is unknown.
  bool GetSearchDataFromPrinter(const std::string& printer);

  std::string m_driverName;
  int m_reserved = 0;
};
