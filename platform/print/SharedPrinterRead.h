// One reading of the print system's printers shared by every reader on one thread for a while:
// building the printer list and starting its observers take their printers from one answer of
// the print system instead of asking it once each (with a thousand queues each answer costs
// tens of milliseconds). Readers on other threads, and readers once the scope has ended, ask
// the print system afresh.
#pragma once

#include <vector>

#include "platform/print/Spooler.h"

namespace platform {

class SharedPrinterRead {
 public:
  explicit SharedPrinterRead(Spooler& spooler);
  ~SharedPrinterRead();
  SharedPrinterRead(const SharedPrinterRead&) = delete;
  SharedPrinterRead& operator=(const SharedPrinterRead&) = delete;

  // The spooler's printers (TryEnumPrinters): inside a scope of this spooler on this thread the
  // first answer is kept and handed out again; a failed read is not kept.
  static bool Read(Spooler& spooler, std::vector<SpoolerPrinter>& printers);

 private:
  Spooler& m_spooler;
  SharedPrinterRead* m_outer;
  bool m_read = false;
  std::vector<SpoolerPrinter> m_printers;
};

}  // namespace platform
