// The answer of command 242: what a reload of the printer list removed, kept and added, one
// line per printer ("del,ID,name", "old,ID,name", "new,ID,name") after "FORMATVERSION=1", each
// line ended by "\n", and an empty line at the end.
#pragma once

#include <string>
#include <vector>

#include "printers/list/PrinterInfo.h"

// `listed` is the list after the reload, in its order; the printers of `added` are left out of
// the "old" lines. UTF-8.
std::string BuildPrinterChangeText(const std::vector<CPrinterInfo>& removed, const std::vector<CPrinterInfo>& listed,
                                   const std::vector<CPrinterInfo>& added);
