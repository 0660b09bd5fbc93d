// The current printer of a configuration and the system default printer it may follow.
#include "foundation/Configuration.h"
#include "platform/print/Spooler.h"

std::string CurrentPrinterChoice::Resolve(platform::Spooler& spooler) const {
  return systemDefault ? spooler.GetDefaultPrinter() : selected;
}

CurrentPrinterChoice CConfiguration::GetCurrentPrinterChoice() const {
  CurrentPrinterChoice choice;
  choice.systemDefault = m_bUseWDefault != 0;
  if (!choice.systemDefault) {
    choice.selected = m_strSelectedPrinter;
  }
  return choice;
}

std::string CConfiguration::GetCurrentPrinterName(platform::Spooler& spooler) const {
  return GetCurrentPrinterChoice().Resolve(spooler);
}
