/*
 * Hands a spool file to a print output made by the environment's factory, for the proto's printer
 * and id. Nothing happens when there is no factory or it makes no output.
 */
#include "app/ServiceCommands.h"

#include <memory>

#include "jobs/Proto.h"
#include "jobs/ProtoEnvironment.h"
#include "jobs/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path) {
  const CProtoEnvironment& env = GetProtoEnvironment();
  if (!env.createPrintOutput) return;
  std::unique_ptr<IPrintOutput> output = env.createPrintOutput();
  if (output) PrintSpoolZip(*output, proto.GetPrinterID(), path, proto.GetId());
}
