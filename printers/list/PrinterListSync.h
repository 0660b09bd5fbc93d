// How one client process's printer list meets the store that the client's other processes write
// too: the stamp of what the servers see of a list, by which a revision is told apart from
// another, and the merge of this process's changes onto entries that another process wrote since
// this one read them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "printers/list/PrinterInfo.h"

// A short text that differs between two lists whenever a server sees them differ: the printers'
// IDs, names, enabled marks, classes, drivers, parameters and virtual marks (`printers` in any
// order), and the default printer as resolved.
std::string PrinterListStamp(const std::vector<const CPrinterInfo*>& printers, const std::string& defaultPrinter);

// The entries as stored (ID -> entry), of the fields the store keeps: name, enabled, class, driver.
using StoredEntries = std::map<int, CPrinterInfo>;
StoredEntries StorableEntries(const std::vector<const CPrinterInfo*>& printers);

// `stored` with what `mine` changed against `base` (what this process read or wrote last) laid on
// top: its added printers, its removed ones, and of the others each field it changed; what
// another process changed and this one did not stays.
StoredEntries MergeOntoStored(const StoredEntries& stored, const StoredEntries& base, const StoredEntries& mine);
