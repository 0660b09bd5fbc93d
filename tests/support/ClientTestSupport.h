// A configurable stand-in for the configuration and printer list the connections read: fixed
// values, a printer list of IDs and names, counted trashing locks. Usable without GoogleTest.
#pragma once

#include <string>
#include <vector>

#include "jobs/output/PrinterLookup.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/replies/PrinterListReply.h"

namespace clienttest {

// Each getter returns its public field unchanged, so a test sets a field and the code under test
// reads it back; GetClientFlags is derived from mobile.
class FakeClient : public IClientSettings, public IClientPrinters {
 public:
  // IClientSettings
  BYTE GetClientFlags() override { return mobile ? 0x80 : 0x00; }
  BOOL IsMobileMode() override { return mobile; }
  std::string GetCurrentPrinterName() override { return current; }
  DWORD GetPacketSize() override { return packetSize; }
  DWORD GetBandwidth() override { return bandwidth; }
  DWORD GetBillingID() override { return billingId; }
  DWORD GetListenPort() override { return port; }
  bool IsAppPrinterOn() override { return appPrinter; }
  BOOL GetTryImpersonation() override { return tryImpersonation; }
  DWORD GetConnIdleTimeout() override { return connIdleTimeout; }

  // IClientPrinters
  bool IsPreviewPrinter(int printerID) override { return previewPrinter != 0 && printerID == previewPrinter; }
  // Linear search by id: with duplicate ids the first entry wins, and on FALSE the name is left as
  // it was.
  BOOL GetPrinterName(int printerID, std::string& name) override {
    for (const PrinterIdName& p : printers) {
      if (p.id == printerID) {
        name = p.name;
        return TRUE;
      }
    }
    return FALSE;
  }
  bool FindPrinterForJob(int printerId, int& foundId, std::string& name) override {
    // Uses the same ChoosePrinterForJob selection as real code, applied to current and printers.
    return ChoosePrinterForJob(printerId, current, printers, foundId, name);
  }
  void GetPrinterListRecords(std::vector<PrinterListRecord>& out, std::string& currentName) override {
    out = records;
    currentName = current;
  }
  // Status is never available, so callers always see FALSE.
  BOOL GetPrinterStatus(int, DWORD&, DWORD&) override { return FALSE; }
  int GetSettingRevision() override { return revision; }
  void GetPropertySettings(BOOL& send, UINT& timeout) override {
    send = sendProperties;
    timeout = propertyTimeout;
  }

  // Points the context's readers and trashing lock at this stand-in.
  void Install(CClientContext& context) {
    context.config = this;
    context.printers = this;
    // TRUE counts an unlock and FALSE a lock, so tests can check that locks and unlocks come in
    // pairs.
    context.setTrashingLock = [this](BOOL unlock) { ++(unlock ? unlocks : locks); };
  }

  // By default one printer with id 1.
  std::vector<PrinterIdName> printers{{1, "Fake_A"}};
  std::string current;
  BOOL mobile = FALSE;
  bool appPrinter = false;
  BOOL tryImpersonation = FALSE;
  DWORD connIdleTimeout = 60;
  // 0 means no preview printer, since IsPreviewPrinter ignores a zero value.
  int previewPrinter = 0;
  DWORD port = 0;
  DWORD packetSize = 65536;
  DWORD bandwidth = 128000;
  DWORD billingId = 4711;
  std::vector<PrinterListRecord> records;
  int revision = 0;
  BOOL sendProperties = TRUE;
  UINT propertyTimeout = 120;
  int locks = 0;
  int unlocks = 0;
};

}  // namespace clienttest
