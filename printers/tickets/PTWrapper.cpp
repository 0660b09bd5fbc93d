/*
 * Binds the print-ticket provider library at run time. Load locates the library beside the
 * client's own module, opens it and resolves its seven functions into member pointers; Unload
 * closes it and nulls them. Load and ResolveFunctions run under one recursive lock, which Load
 * already holds when it calls ResolveFunctions. The forwarding methods read the pointers without
 * the lock. They return the not-bound code instead of calling a null pointer, so callers may use
 * them before Load or after a failed one.
 */
#include "printers/tickets/PTWrapper.h"

#include "foundation/log/DebugLog.h"
#include "foundation/modules/ModuleFinder.h"

namespace {

const char kModule[] = "PTWrapper";
// Every forwarder whose function pointer is null returns this, whether the library never opened or
// the function was not resolved.
constexpr HRESULT kNotBound = ERROR_INVALID_HANDLE;

// Looks up `name` in the open library, typed as the pointer F passed in; on a miss the pointer is
// left null and the miss is logged.
template <typename F>
bool Resolve(const platform::Library& library, const std::string& libraryName, const char* name, F& pointer) {
  pointer = library.Function<F>(name);
  if (pointer == nullptr) {
    LogMessage(LOG_ERROR, kModule, "function %s is missing in %s", name, libraryName.c_str());
    return false;
  }
  return true;
}

}  // namespace

CPTWrapper::CPTWrapper(std::string libraryName, HMODULE ownModule)
    : m_libraryName(std::move(libraryName)), m_ownModule(ownModule) {}

CPTWrapper::~CPTWrapper() { Unload(); }

DWORD CPTWrapper::Load() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Already open: there is no second load and no new resolution, even if an earlier resolution
  // stopped at a missing function.
  if (m_library.IsOpen()) {
    return 0;
  }
  std::string path;
  CModuleFinder::Find(m_libraryName, path, m_ownModule);
  // An empty path means the finder found no file; the library's error text is appended only when a
  // path was found but opening it failed.
  if (path.empty() || !m_library.Open(path)) {
    LogMessage(LOG_ERROR, kModule, "could not load %s - no support for print tickets%s%s", m_libraryName.c_str(),
               path.empty() ? "" : ": ", path.empty() ? "" : m_library.ErrorText().c_str());
    return kPTLibraryNotLoaded;
  }
  // The lock is still held here and ResolveFunctions takes it again, which only the recursive
  // mutex allows.
  return ResolveFunctions();
}

DWORD CPTWrapper::ResolveFunctions() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_library.IsOpen()) {
    return ERROR_INVALID_HANDLE;
  }
  // && stops at the first missing function, so the pointers after it keep what they held, which is
  // null after construction or Unload.
  const bool all = Resolve(m_library, m_libraryName, "PTOpenProvider", m_open) && Resolve(m_library, m_libraryName, "PTCloseProvider", m_close) &&
                   Resolve(m_library, m_libraryName, "PTGetPrintCapabilities", m_getCapabilities) &&
                   Resolve(m_library, m_libraryName, "PTConvertDevModeToPrintTicket", m_devModeToTicket) &&
                   Resolve(m_library, m_libraryName, "PTConvertPrintTicketToDevMode", m_ticketToDevMode) &&
                   Resolve(m_library, m_libraryName, "PTMergeAndValidatePrintTicket", m_mergeAndValidate) &&
                   Resolve(m_library, m_libraryName, "PTReleaseMemory", m_release);
  if (!all) {
    return kPTFunctionMissing;
  }
  LogMessage(LOG_INFO, kModule, "all required functions successfully loaded from %s", m_libraryName.c_str());
  return 0;
}

void CPTWrapper::Unload() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Closing first and then nulling the pointers makes every forwarder answer kNotBound from here
  // on instead of calling into a closed library.
  m_library.Close();
  Reset();
}

void CPTWrapper::Reset() {
  m_open = nullptr;
  m_close = nullptr;
  m_getCapabilities = nullptr;
  m_devModeToTicket = nullptr;
  m_ticketToDevMode = nullptr;
  m_mergeAndValidate = nullptr;
  m_release = nullptr;
}

HRESULT CPTWrapper::PTOpenProvider(const char16_t* printerName, DWORD maxVersion, HPTPROVIDER* provider) {
  return m_open != nullptr ? m_open(printerName, maxVersion, provider) : kNotBound;
}

HRESULT CPTWrapper::PTCloseProvider(HPTPROVIDER provider) {
  return m_close != nullptr ? m_close(provider) : kNotBound;
}

HRESULT CPTWrapper::PTGetPrintCapabilities(HPTPROVIDER provider, const PTStream* printTicket, PTStream* capabilities,
                                           char16_t** errorMessage) {
  return m_getCapabilities != nullptr ? m_getCapabilities(provider, printTicket, capabilities, errorMessage)
                                      : kNotBound;
}

HRESULT CPTWrapper::PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, const DEVMODEW* devMode,
                                                  EPrintTicketScope scope, PTStream* printTicket) {
  return m_devModeToTicket != nullptr ? m_devModeToTicket(provider, devModeSize, devMode, scope, printTicket)
                                      : kNotBound;
}

HRESULT CPTWrapper::PTReleaseMemory(void* buffer) {
  return m_release != nullptr ? m_release(buffer) : kNotBound;
}
