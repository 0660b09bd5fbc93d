#include "platform/print/SharedPrinterRead.h"

namespace platform {

namespace {
thread_local SharedPrinterRead* t_current = nullptr;
}  // namespace

SharedPrinterRead::SharedPrinterRead(Spooler& spooler) : m_spooler(spooler), m_outer(t_current) {
  t_current = this;
}

SharedPrinterRead::~SharedPrinterRead() { t_current = m_outer; }

bool SharedPrinterRead::Read(Spooler& spooler, std::vector<SpoolerPrinter>& printers) {
  SharedPrinterRead* scope = t_current;
  while (scope != nullptr && &scope->m_spooler != &spooler) scope = scope->m_outer;
  if (scope == nullptr) return spooler.TryEnumPrinters(printers);
  if (!scope->m_read) {
    if (!spooler.TryEnumPrinters(scope->m_printers)) {
      printers.clear();
      return false;
    }
    scope->m_read = true;
  }
  printers = scope->m_printers;
  return true;
}

}  // namespace platform
