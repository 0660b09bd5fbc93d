// The engine's view of the printer list and of the live configuration, over the real classes.
#pragma once

#include "jobs/protocol/ProtoEnvironment.h"

class CFullConfiguration;
class CPrinterList;

class CProtoPrinterList : public IProtoPrinters {
 public:
  explicit CProtoPrinterList(CPrinterList& list) : m_list(list) {}
  BOOL GetPrinterName(int printerID, std::string& name) override;

 private:
  CPrinterList& m_list;
};

class CProtoConfiguration : public IProtoConfig {
 public:
  explicit CProtoConfiguration(CFullConfiguration& config) : m_config(config) {}
  BYTE GetClientFlags() override;
  BOOL IsMobileMode() override;
  std::string GetCurrentPrinterName() override;
  DWORD GetPacketSize() override;
  DWORD GetBandwidth() override;
  DWORD GetBillingID() override;

 private:
  CFullConfiguration& m_config;
};
