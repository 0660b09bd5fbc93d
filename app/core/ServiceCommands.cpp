#include "app/core/ServiceCommands.h"

#include <memory>

#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoEnvironment.h"
#include "jobs/output/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path) {
  const CProtoEnvironment& env = GetProtoEnvironment();
  if (!env.createPrintOutput) return;
  std::unique_ptr<IPrintOutput> output = env.createPrintOutput();
  if (output) PrintSpoolZip(*output, proto.GetPrinterID(), path, proto.GetId());
}
