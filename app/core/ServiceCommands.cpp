#include "app/core/ServiceCommands.h"

#include <memory>

#include "jobs/output/JobReport.h"
#include "jobs/protocol/Proto.h"
#include "jobs/output/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path) {
  std::unique_ptr<IPrintOutput> output = proto.GetContext().CreatePrintOutput();
  if (!output) return;
  CJobReport report;
  report.Start(proto.GetPeerAddress(), proto.GetPrinterID());
  const bool printed = PrintSpoolZip(*output, proto.GetPrinterID(), path, proto.GetId());
  report.SetTarget(output->GetJobTarget());
  report.Finish(printed ? "printed" : "failed");
}
