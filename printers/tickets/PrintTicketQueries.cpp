/*
 * Reads a printer's print capabilities, or its default device mode converted to a job-scope print
 * ticket, as text through a CPTWrapper. Each query loads the wrapper and opens a provider for the
 * printer in a ProviderScope, which closes it on every return. It then asks the provider for a
 * stream and hands it to StreamToText, which decodes and releases it. Stream data is released on
 * both the success and failure paths, and any exception ends in a logged false.
 */
#include "printers/tickets/PrintTicketQueries.h"

#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/print/DeviceCaps.h"
#include "platform/text/TextConv.h"
#include "printers/tickets/DecodeText.h"
#include "printers/tickets/PTWrapper.h"

namespace {

// An open provider that closes itself.
class ProviderScope {
 public:
  // Opens a provider with a maximum version of 1; on failure the handle is nulled, so the
  // destructor closes only a provider that really opened.
  ProviderScope(CPTWrapper& wrapper, const std::string& printer) : m_wrapper(wrapper) {
    const std::u16string name = platform::Utf8ToUtf16(printer);
    m_result = m_wrapper.PTOpenProvider(name.c_str(), 1, &m_provider);
    if (m_result != 0) {
      LogMessage(LOG_ERROR, nullptr, "PTOpenProvider failed for '%s' (result 0x%x)", printer.c_str(),
                 static_cast<unsigned>(m_result));
      m_provider = nullptr;
    }
  }
  ~ProviderScope() {
    if (m_provider != nullptr) {
      m_wrapper.PTCloseProvider(m_provider);
    }
  }
  ProviderScope(const ProviderScope&) = delete;
  ProviderScope& operator=(const ProviderScope&) = delete;
  bool IsOpen() const { return m_result == 0; }
  HPTPROVIDER Get() const { return m_provider; }

 private:
  CPTWrapper& m_wrapper;
  HPTPROVIDER m_provider = nullptr;
  // 0 means open; any other value is the failing result of the open, which IsOpen reports as not
  // open.
  HRESULT m_result = 0;
};

// Frees the stream data once and resets the stream, so a later Release or StreamToText on it frees
// nothing twice.
void Release(CPTWrapper& wrapper, PTStream& stream) {
  if (stream.data != nullptr) {
    wrapper.PTReleaseMemory(stream.data);
    stream.data = nullptr;
    stream.size = 0;
  }
}

}  // namespace

bool StreamToText(CPTWrapper& wrapper, PTStream& stream, const std::string& errorText, std::string& out) {
  out.clear();
  // An empty stream has nothing to decode or release.
  if (stream.data == nullptr) {
    if (!errorText.empty()) {
      LogMessage(LOG_ERROR, nullptr, "%s", errorText.c_str());
    }
    return false;
  }
  // Decodes exactly stream.size bytes, then releases the data whether the decode succeeded or not.
  const bool ok = DecodeText(stream.data, stream.size, out);
  Release(wrapper, stream);
  return ok;
}

bool GetDevModeForPrinter(const std::string& printer, std::vector<BYTE>& devMode) {
  devMode.clear();
  std::vector<BYTE> bytes;
  if (!platform::GetDocumentProperties(printer, bytes)) {
    LogMessage(LOG_ERROR, nullptr, "DocumentProperties for '%s' failed with %s.", printer.c_str(),
               platform::LastPrinterErrorText().c_str());
    return false;
  }
  // A shorter buffer could not hold a DEVMODEW, which GetUserPrintTicket copies its header from.
  if (bytes.size() < sizeof(DEVMODEW)) {
    LogMessage(LOG_ERROR, nullptr, "DocumentProperties for '%s' gave %u bytes, less than a device mode.",
               printer.c_str(), static_cast<unsigned>(bytes.size()));
    return false;
  }
  devMode = std::move(bytes);
  return true;
}

bool GetPrintCapabilities(CPTWrapper& wrapper, const std::string& printer, std::string& xml) {
  xml.clear();
  try {
    // Any nonzero result means the library cannot be used; Load has already logged why.
    if (wrapper.Load() != 0) {
      return false;
    }
    ProviderScope provider(wrapper, printer);
    if (!provider.IsOpen()) {
      return false;
    }
    PTStream stream{};
    char16_t* errorMessage = nullptr;
    // A null ticket is passed as the ticket argument. errorMessage may be set whether the call
    // succeeds or fails, so it is freed after either outcome.
    const HRESULT result = wrapper.PTGetPrintCapabilities(provider.Get(), nullptr, &stream, &errorMessage);
    bool ok = false;
    if (result != 0) {
      LogMessage(LOG_ERROR, nullptr, "could not read print capabilities for printer '%s' (result 0x%x)",
                 printer.c_str(), static_cast<unsigned>(result));
      // A failing call may still have filled the stream, so it is released here as well.
      Release(wrapper, stream);
    } else {
      ok = StreamToText(wrapper, stream, "could not access print capabilities of '" + printer + "'", xml);
    }
    if (errorMessage != nullptr) {
      wrapper.PTReleaseMemory(errorMessage);
    }
    return ok;
  } catch (...) {
    LogMessage(LOG_ERROR, nullptr, "unknown-exception in GetPrintCapabilities");
    return false;
  }
}

bool GetUserPrintTicket(CPTWrapper& wrapper, const std::string& printer, std::string& xml) {
  xml.clear();
  try {
    if (wrapper.Load() != 0) {
      return false;
    }
    std::vector<BYTE> devMode;
    // The device mode is read before a provider is opened, so a failure here opens none.
    if (!GetDevModeForPrinter(printer, devMode)) {
      return false;
    }
    ProviderScope provider(wrapper, printer);
    if (!provider.IsOpen()) {
      return false;
    }
    DEVMODEW header;
    // Copying the header out of the byte vector reads dmSize and dmDriverExtra without an
    // unaligned access; the size check in GetDevModeForPrinter keeps the copy in bounds.
    std::memcpy(&header, devMode.data(), sizeof header);
    // The provider gets the public size plus the driver-private size: dmSize 220 with
    // dmDriverExtra 1000 gives 1220, which the buffer must hold.
    const ULONG size = static_cast<ULONG>(header.dmSize) + header.dmDriverExtra;
    if (size > devMode.size()) {
      LogMessage(LOG_ERROR, nullptr, "device mode of '%s' states %u bytes but holds %u", printer.c_str(),
                 static_cast<unsigned>(size), static_cast<unsigned>(devMode.size()));
      return false;
    }
    PTStream stream{};
    const HRESULT result = wrapper.PTConvertDevModeToPrintTicket(
        provider.Get(), size, reinterpret_cast<const DEVMODEW*>(devMode.data()), kPTJobScope, &stream);
    if (result != 0) {
      LogMessage(LOG_ERROR, nullptr, "could not convert devmode to print ticket for printer '%s'. result: 0x%x",
                 printer.c_str(), static_cast<unsigned>(result));
      // Released even on failure, as in GetPrintCapabilities.
      Release(wrapper, stream);
      return false;
    }
    return StreamToText(wrapper, stream, "could not access print ticket for printer '" + printer + "'", xml);
  } catch (...) {
    LogMessage(LOG_ERROR, nullptr, "unknown-exception in GetUserPrintTicket");
    return false;
  }
}
