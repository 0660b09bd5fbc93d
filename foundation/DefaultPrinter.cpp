// The current printer of a configuration and the system default printer it may follow.
#include "foundation/Configuration.h"
#include "platform/print/Spooler.h"

void GetDefaultPrinterName(std::string& out) { out = platform::Spooler::Instance().GetDefaultPrinter(); }

std::string CurrentPrinterChoice::Resolve() const {
  if (!systemDefault) {
    return selected;
  }
  std::string name;
  GetDefaultPrinterName(name);
  return name;
}

CurrentPrinterChoice CConfiguration::GetCurrentPrinterChoice() const {
  CurrentPrinterChoice choice;
  choice.systemDefault = m_bUseWDefault != 0;
  if (!choice.systemDefault) {
    choice.selected = m_strSelectedPrinter;
  }
  return choice;
}

std::string CConfiguration::GetCurrentPrinterName() const { return GetCurrentPrinterChoice().Resolve(); }
