// The current printer of a configuration and the system default printer it may follow.
#include "foundation/Configuration.h"
#include "platform/print/Spooler.h"

void GetDefaultPrinterName(std::string& out) { out = platform::Spooler::Instance().GetDefaultPrinter(); }

std::string CConfiguration::GetCurrentPrinterName() const {
  if (m_bUseWDefault) {
    std::string name;
    GetDefaultPrinterName(name);
    return name;
  }
  return m_strSelectedPrinter;
}
