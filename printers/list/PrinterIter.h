// CPrinterIter: the spooler's printers (local queues and connections), one enumeration per
// iterator, with printers taken out of the scope once another list has claimed them.
#pragma once

#include <string>
#include <vector>

#include "platform/print/Spooler.h"
#include "printers/list/BaseIter.h"

class CPrinterIter : public CBaseIter<std::string> {
 public:
  // `server` names a print server; nullptr or empty means the local spooler.
  // The printers of `spooler`, which outlives the iterator.
  explicit CPrinterIter(platform::Spooler& spooler, const char* server = nullptr);

  BOOL Init() override;
  BOOL IsValid() override { return m_valid ? TRUE : FALSE; }
  BOOL Get(std::string* name) override;

  // Hides the first printer whose name equals `name` ignoring case from every later Get and
  // RemoveFromScope; its driver goes to `driver` when given. FALSE when there is none.
  BOOL RemoveFromScope(const char* name, std::string* driver);
  // The driver of the printer at the index.
  BOOL GetDriver(std::string* driver);

 private:
  struct Entry {
    platform::SpoolerPrinter printer;
    bool removed = false;
  };
  platform::Spooler& m_spooler;
  std::string m_server;
  std::vector<Entry> m_entries;
  bool m_valid = false;
};
