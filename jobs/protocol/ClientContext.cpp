#include "jobs/protocol/ClientContext.h"

#include "jobs/output/PrinterObj.h"

std::unique_ptr<IPrintOutput> CClientContext::CreatePrintOutput() const {
  if (createPrintOutput) return createPrintOutput();
  if (spooler == nullptr || filePrintQueue == nullptr) return nullptr;
  auto output = std::make_unique<CPrinterObj>(*this);
  if (config) output->SetTryImpersonation(config->GetTryImpersonation());
  return output;
}
