/*
 * Builds an engine's print output from the context's hook or the spooler, and turns the context's
 * millisecond clock into whole seconds.
 */
#include "jobs/protocol/ClientContext.h"

#include "jobs/output/PrinterObj.h"
#include "platform/system/ProcessInfo.h"

std::unique_ptr<IPrintOutput> CClientContext::CreatePrintOutput() const {
  if (createPrintOutput) return createPrintOutput();
  // Without a hook, CPrinterObj needs both the spooler and the file queue; lacking either, the
  // caller gets null.
  if (spooler == nullptr || filePrintQueue == nullptr) return nullptr;
  auto output = std::make_unique<CPrinterObj>(*this);
  if (config) output->SetTryImpersonation(config->GetTryImpersonation());
  return output;
}

std::int64_t CClientContext::NowSeconds() const {
  const double ms = nowMs ? nowMs() : static_cast<double>(platform::GetTickCount64());
  // Truncates toward zero: 1999 ms gives 1 second.
  return static_cast<std::int64_t>(ms / 1000.0);
}
