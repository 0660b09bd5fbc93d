// The current printer of a configuration and the system default printer it may follow.
#include "foundation/Configuration.h"
#include "platform/print/Spooler.h"

std::string CConfiguration::GetCurrentPrinterName(platform::Spooler& spooler) const {
  if (m_bUseWDefault) return spooler.GetDefaultPrinter();
  return m_strSelectedPrinter;
}
