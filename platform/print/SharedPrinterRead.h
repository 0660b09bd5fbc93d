// One reading of the print system's printers and of its default printer, shared by every reader
// on one thread for a while: building the printer list and starting its observers take their
// printers from one answer of the print system instead of asking it once each (with a thousand
// queues each answer costs tens of milliseconds). Readers on other threads, and readers once the
// scope has ended, ask the print system afresh.
//
// ReadAhead asks before a lock is taken what the work under it will read: the answers, a failure
// included, are then kept for the rest of the scope, so that nothing under the lock waits for a
// print system that is slow to answer.
#pragma once

#include <string>
#include <vector>

#include "platform/print/Spooler.h"

namespace platform {

class SharedPrinterRead {
 public:
  explicit SharedPrinterRead(Spooler& spooler);
  ~SharedPrinterRead();
  SharedPrinterRead(const SharedPrinterRead&) = delete;
  SharedPrinterRead& operator=(const SharedPrinterRead&) = delete;

  // Reads the printers and the default printer now, as asked, unless a scope of this spooler on
  // this thread holds them already; keeps the answers whatever they are.
  void ReadAhead(bool printers, bool defaultPrinter);
  // Keeps a default printer that was read earlier on another thread (`answered` false: it could
  // not be read) as if it had been read ahead here: the scope's readers ask nothing for it.
  void KeepDefault(bool answered, const std::string& name);

  // The spooler's printers (TryEnumPrinters): inside a scope of this spooler on this thread the
  // first answer is kept and handed out again; a failed read is not kept unless it was read ahead.
  static bool Read(Spooler& spooler, std::vector<SpoolerPrinter>& printers);
  // The print system's default printer into `name` (empty when there is none). False, `name`
  // unchanged, when it cannot be read: the print system did not answer, or answered with an
  // error. Inside a scope of this spooler on this thread the first answer is kept and handed out
  // again; a failed read is kept only when it was read ahead.
  static bool GetSystemDefaultPrinter(Spooler& spooler, std::string& name);
  // The default printer a scope of this spooler on this thread holds as answered, into `name`;
  // false when none holds one. Never asks the print system.
  static bool KeptSystemDefault(Spooler& spooler, std::string& name);

 private:
  // The innermost scope of `spooler` on this thread whose printers, or default printer, are kept.
  static SharedPrinterRead* FindPrinters(Spooler& spooler);
  static SharedPrinterRead* FindDefault(Spooler& spooler);
  static SharedPrinterRead* Innermost(Spooler& spooler);

  Spooler& m_spooler;
  SharedPrinterRead* m_outer;
  bool m_read = false;
  bool m_answered = false;
  std::vector<SpoolerPrinter> m_printers;
  bool m_defaultRead = false;
  bool m_defaultAnswered = false;
  std::string m_default;
};

}  // namespace platform
