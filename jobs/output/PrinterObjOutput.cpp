/*
 * Passes every print-output call to one owned CPrinterObj built from the kept lookup and spooler.
 * An abort does not pass the call on: it replaces that object with a fresh one built from the same
 * pair, so the next job starts on new state.
 */
#include "jobs/output/PrinterObjOutput.h"

CPrinterObjOutput::CPrinterObjOutput(IPrinterLookup* lookup, platform::Spooler* spooler)
    : m_pLookup(lookup), m_pSpooler(spooler),
      m_pObj(std::make_unique<CPrinterObj>(lookup, spooler)) {}

int CPrinterObjOutput::OpenPrintStream(int printerID, const char* user, const char* document,
                                       int jobType) {
  return m_pObj->OpenPrintStream(printerID, user, document, jobType);
}

int CPrinterObjOutput::WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) {
  return m_pObj->WritePrintStream(data, length, last, first);
}

void CPrinterObjOutput::ClosePrintStream() { m_pObj->ClosePrintStream(); }

void CPrinterObjOutput::AbortPrintStream() {
  // The print output's destructor throws away whatever of the job is still open.
  m_pObj = std::make_unique<CPrinterObj>(m_pLookup, m_pSpooler);
}
