/*
 * Scopes form a stack for each thread through m_outer. Each lookup walks outward from the
 * innermost scope and matches only scopes of the same spooler object, compared by address.
 * Printers and the default printer are kept apart, each flagged once a scope holds an answer.
 * ReadAhead keeps failed answers too, while Read and GetSystemDefaultPrinter store only successful
 * ones, in the innermost scope of the spooler.
 */
#include "platform/print/SharedPrinterRead.h"

namespace platform {

namespace {
thread_local SharedPrinterRead* t_current = nullptr;
}  // namespace

SharedPrinterRead::SharedPrinterRead(Spooler& spooler) : m_spooler(spooler), m_outer(t_current) {
  t_current = this;
}

SharedPrinterRead::~SharedPrinterRead() { t_current = m_outer; }

SharedPrinterRead* SharedPrinterRead::Innermost(Spooler& spooler) {
  SharedPrinterRead* scope = t_current;
  while (scope != nullptr && &scope->m_spooler != &spooler) scope = scope->m_outer;
  return scope;
}

SharedPrinterRead* SharedPrinterRead::FindPrinters(Spooler& spooler) {
  for (SharedPrinterRead* scope = t_current; scope != nullptr; scope = scope->m_outer) {
    if (&scope->m_spooler == &spooler && scope->m_read) return scope;
  }
  return nullptr;
}

SharedPrinterRead* SharedPrinterRead::FindDefault(Spooler& spooler) {
  for (SharedPrinterRead* scope = t_current; scope != nullptr; scope = scope->m_outer) {
    if (&scope->m_spooler == &spooler && scope->m_defaultRead) return scope;
  }
  return nullptr;
}

void SharedPrinterRead::ReadAhead(bool printers, bool defaultPrinter) {
  // An outer scope that already keeps the list is used instead: this scope leaves m_read false,
  // and readers find the outer one.
  if (printers && FindPrinters(m_spooler) == nullptr) {
    m_answered = m_spooler.TryEnumPrinters(m_printers);
    if (!m_answered) m_printers.clear();
    m_read = true;
  }
  if (defaultPrinter && FindDefault(m_spooler) == nullptr) {
    m_defaultAnswered = m_spooler.TryGetDefaultPrinter(m_default);
    if (!m_defaultAnswered) m_default.clear();
    m_defaultRead = true;
  }
}

void SharedPrinterRead::KeepDefault(bool answered, const std::string& name) {
  m_defaultAnswered = answered;
  m_default = answered ? name : std::string();
  m_defaultRead = true;
}

bool SharedPrinterRead::Read(Spooler& spooler, std::vector<SpoolerPrinter>& printers) {
  if (SharedPrinterRead* kept = FindPrinters(spooler)) {
    printers = kept->m_printers;
    return kept->m_answered;
  }
  SharedPrinterRead* scope = Innermost(spooler);
  // Outside any scope of this spooler, the answer goes straight to the caller and nothing is kept.
  if (scope == nullptr) return spooler.TryEnumPrinters(printers);
  // A failure is not stored: m_read stays false, so the next Read in this scope asks the print
  // system again.
  if (!spooler.TryEnumPrinters(scope->m_printers)) {
    scope->m_printers.clear();
    printers.clear();
    return false;
  }
  scope->m_read = true;
  scope->m_answered = true;
  printers = scope->m_printers;
  return true;
}

bool SharedPrinterRead::GetSystemDefaultPrinter(Spooler& spooler, std::string& name) {
  if (SharedPrinterRead* kept = FindDefault(spooler)) {
    if (kept->m_defaultAnswered) name = kept->m_default;
    return kept->m_defaultAnswered;
  }
  SharedPrinterRead* scope = Innermost(spooler);
  std::string read;
  if (!spooler.TryGetDefaultPrinter(read)) return false;
  if (scope != nullptr) {
    scope->m_default = read;
    scope->m_defaultAnswered = true;
    scope->m_defaultRead = true;
  }
  name = read;
  return true;
}

bool SharedPrinterRead::KeptSystemDefault(Spooler& spooler, std::string& name) {
  const SharedPrinterRead* kept = FindDefault(spooler);
  if (kept == nullptr || !kept->m_defaultAnswered) return false;
  name = kept->m_default;
  return true;
}

}  // namespace platform
