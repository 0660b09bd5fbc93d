#include "app/core/ServiceCommands.h"

#include <atomic>
#include <memory>

#include "foundation/DebugLog.h"

#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoEnvironment.h"
#include "jobs/output/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path) {
  const CProtoEnvironment& env = GetProtoEnvironment();
  if (!env.createPrintOutput) return;
  std::shared_ptr<IPrintOutput> output = env.createPrintOutput();
  if (!output) return;
  SpoolExtractBounds bounds;
  if (env.config) bounds.maxBytes = env.config->GetSpoolExtractLimit();
  const int printerId = proto.GetPrinterID();
  const DWORD protoId = proto.GetId();
  const bool started = m_spoolPrints.Start([output, printerId, path, protoId, bounds](const std::atomic<bool>& stop) mutable {
    bounds.stop = &stop;
    PrintSpoolZip(*output, printerId, path, protoId, bounds);
  });
  if (!started) {
    // Stopping, or no thread: the job is dropped and its files deleted.
    LogMessage(LOG_ERROR, "Proto", "OnClose(): spool file not printed: the service is stopping (Proto 0x%x)", protoId);
    static const std::atomic<bool> stopped{true};
    bounds.stop = &stopped;
    PrintSpoolZip(*output, printerId, path, protoId, bounds);
  }
}
