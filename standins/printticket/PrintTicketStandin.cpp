// Print-ticket provider stand-in. A provider is opened on a CUPS destination; it reads the
// printer once (one Get-Printer-Attributes for its abilities and defaults, lpoptions included, and
// its PPD, fetched again only once the printer's configuration changed) and answers from that: the print capabilities, and the job ticket of the printer's
// defaults for any device mode. Raw queues get documents without features. Streams and error
// texts are allocated here and freed with PTReleaseMemory. Every call works on its own provider
// only, so providers may be used on several threads at once.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/print/DeviceCaps.h"
#include "platform/print/PrintTicketApi.h"
#include "platform/print/PrinterTicketInfo.h"
#include "platform/text/TextConv.h"
#include "standins/printticket/PrintSchemaWriter.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Provider {
  std::string printer;
  platform::PrinterTicketInfo info;
};

HRESULT WriteStream(const std::string& text, PTStream* stream) {
  void* data = std::malloc(text.size());
  if (data == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::memcpy(data, text.data(), text.size());
  stream->data = data;
  stream->size = static_cast<std::uint32_t>(text.size());
  return S_OK;
}

std::u16string Utf16(const char16_t* text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(*text);
  }
  return out;
}

}  // namespace

QV_EXPORT HRESULT PTOpenProvider(const char16_t* printerName, DWORD maxVersion, HPTPROVIDER* provider) {
  if (printerName == nullptr || provider == nullptr) {
    return E_POINTER;
  }
  *provider = nullptr;
  if (maxVersion < 1) {
    return E_INVALIDARG;
  }
  auto* opened = new (std::nothrow) Provider;
  if (opened == nullptr) {
    return E_OUTOFMEMORY;
  }
  opened->printer = platform::Utf16ToUtf8(Utf16(printerName));
  if (!platform::GetPrinterTicketInfo(opened->printer, opened->info)) {
    const HRESULT result = HResultFromWin32(static_cast<LONG>(platform::GetLastPrinterError()));
    delete opened;
    return result < 0 ? result : E_FAIL;
  }
  *provider = opened;
  return S_OK;
}

QV_EXPORT HRESULT PTCloseProvider(HPTPROVIDER provider) {
  if (provider == nullptr) {
    return E_INVALIDARG;
  }
  delete static_cast<Provider*>(provider);
  return S_OK;
}

QV_EXPORT HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, const PTStream* /*printTicket*/,
                                         PTStream* capabilities, char16_t** errorMessage) {
  if (errorMessage != nullptr) {
    *errorMessage = nullptr;
  }
  if (provider == nullptr) {
    return E_INVALIDARG;
  }
  if (capabilities == nullptr) {
    return E_POINTER;
  }
  return WriteStream(WritePrintCapabilities(static_cast<Provider*>(provider)->info), capabilities);
}

QV_EXPORT HRESULT PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, const DEVMODEW* devMode,
                                                EPrintTicketScope scope, PTStream* printTicket) {
  if (provider == nullptr || devMode == nullptr || devModeSize < sizeof(DEVMODEW) ||
      devModeSize < static_cast<ULONG>(devMode->dmSize) + devMode->dmDriverExtra || scope < kPTPageScope ||
      scope > kPTJobScope) {
    return E_INVALIDARG;
  }
  if (printTicket == nullptr) {
    return E_POINTER;
  }
  return WriteStream(WriteJobTicket(static_cast<Provider*>(provider)->info), printTicket);
}

QV_EXPORT HRESULT PTConvertPrintTicketToDevMode(HPTPROVIDER, const PTStream*, std::int32_t, EPrintTicketScope, ULONG*,
                                                DEVMODEW**, char16_t**) {
  return E_NOTIMPL;
}

#ifndef QV_STANDIN_WITHOUT_MERGE
QV_EXPORT HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER, const PTStream*, const PTStream*, EPrintTicketScope,
                                                PTStream*, char16_t**) {
  return E_NOTIMPL;
}
#endif

QV_EXPORT HRESULT PTReleaseMemory(void* buffer) {
  std::free(buffer);
  return S_OK;
}
