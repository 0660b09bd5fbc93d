// The driver name of a printer as the client's driver block list and printer definitions know it:
// the CUPS destination's printer-make-and-model.
#pragma once

#include <string>

namespace platform {

// False (GetLastPrinterError set) when the printer does not exist; an empty name is no failure.
bool GetPrinterDriverName(const std::string& printer, std::string& driver);

}  // namespace platform
