#include "app/core/ServiceCommands.h"

#include <memory>

#include "jobs/protocol/Proto.h"
#include "jobs/output/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path) {
  std::unique_ptr<IPrintOutput> output = proto.GetContext().CreatePrintOutput();
  if (output) PrintSpoolZip(*output, proto.GetPrinterID(), path, proto.GetId());
}
