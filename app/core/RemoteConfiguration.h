// CRemoteConfiguration: the application core's side of commands 240 to 242: the archive of the
// live configuration, a received configuration applied whole (configuration and printers) and
// saved, and the reload of the printer list with its change text.
#pragma once

#include "jobs/remoteconfig/RemoteConfigHost.h"

class CConfiguration;
class CPrinterListArchive;
class CQvnclntAppImp;

class CRemoteConfiguration : public IRemoteConfigHost {
 public:
  // `core` outlives this object.
  explicit CRemoteConfiguration(CQvnclntAppImp& core) : m_core(core) {}

  std::string StoreConfiguration() override;
  std::unique_ptr<IConfigurationUpload> ReceiveConfiguration() override;
  RereadOutcome RereadPrinterConf(DWORD parameter, DWORD protoId) override;

  // A configuration read whole, with its printers: replaces the live one and is saved, under the
  // configuration lock.
  ApplyOutcome Apply(const CConfiguration& received, CPrinterListArchive& printers);

 private:
  CQvnclntAppImp& m_core;
};
