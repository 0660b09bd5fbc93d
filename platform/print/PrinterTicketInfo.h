// What a print-ticket provider needs to know of a CUPS printer: its finishing, n-up and
// job-password abilities from Get-Printer-Attributes, the destination's defaults (lpoptions
// included), and the PPD's options with their current choices.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct PpdOptionInfo {
  std::string keyword;
  std::vector<std::string> choices;
  std::string current;  // the default, after the destination's options
};

struct PrinterTicketInfo {
  bool raw = false;  // no PPD: a queue that passes documents through unchanged
  std::vector<int> numberUpSupported;
  int numberUpDefault = 1;
  std::vector<std::string> layoutsSupported;  // number-up-layout keywords
  std::string layoutDefault;                  // empty when unset
  std::vector<std::string> finishingsSupported;  // finishings keywords ("staple-top-left", ...)
  std::vector<std::string> finishingsDefault;
  int jobPasswordSupported = 0;  // the longest password; 0 without job passwords
  std::string jobPasswordDefault;
  std::vector<PpdOptionInfo> options;
};

// One Get-Printer-Attributes request, and one for the PPD when the printer's configuration changed
// since this process fetched it last. False (GetLastPrinterError set) when the printer does not
// exist or the scheduler does not answer.
bool GetPrinterTicketInfo(const std::string& printer, PrinterTicketInfo& info);

}  // namespace platform
