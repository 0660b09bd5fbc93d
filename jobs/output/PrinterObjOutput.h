// CPrinterObjOutput: a protocol engine's print output over CPrinterObj.
#pragma once

#include <memory>

#include "jobs/output/PrintOutput.h"
#include "jobs/output/PrinterObj.h"

class CPrinterObjOutput : public IPrintOutput {
 public:
  // `lookup` and `spooler` must outlive the object; null means the process-wide ones.
  explicit CPrinterObjOutput(IPrinterLookup* lookup = nullptr,
                             platform::Spooler* spooler = nullptr);

  int OpenPrintStream(int printerID, const char* user, const char* document,
                      int jobType) override;
  int WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) override;
  void ClosePrintStream() override;
  // Cancels a started spooler document and discards an output file that was not handed over.
  void AbortPrintStream() override;

  CPrinterObj& GetPrinterObj() { return *m_pObj; }

 private:
  IPrinterLookup* m_pLookup;
  platform::Spooler* m_pSpooler;
  std::unique_ptr<CPrinterObj> m_pObj;
};
