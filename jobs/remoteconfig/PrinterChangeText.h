// The answer of command 242: what a reload of the printer list removed, kept and added, one
// line per printer ("del,ID,name", "old,ID,name", "new,ID,name") after "FORMATVERSION=1", each
// line ended by "\n", and an empty line at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "printers/list/PrinterInfo.h"

// The bit of command 242's parameter with which a peer (the settings tool) asks to hear in the
// text of a reload that could not read the print system; servers never set it.
constexpr unsigned long REREAD_REPORT_FAILURE = 0x4;

// `listed` is the list after the reload, in its order; the printers of `added` are left out of
// the "old" lines. UTF-8. A reload that failed, for a peer that asked to hear of it
// (REREAD_REPORT_FAILURE), has `failure` (the cause) in a line "failed,<cause>" after the first.
std::string BuildPrinterChangeText(const std::vector<CPrinterInfo>& removed, const std::vector<CPrinterInfo>& listed,
                                   const std::vector<CPrinterInfo>& added, const std::string* failure = nullptr);
// The cause of a failed reload that `text` (UTF-8) reports; nullopt when it reports none.
std::optional<std::string> ReloadFailureOf(const std::string& text);
