// CPTWrapper: the binding of the print-ticket provider library. The library is loaded on first use
// by its absolute path in the directory of the client's own module, and its functions are called
// through pointers, so that the client runs without it and then reports no advanced capabilities.
// Log module "PTWrapper".
#pragma once

#include <mutex>
#include <string>

#include "foundation/modules/ModuleVersion.h"
#include "platform/print/PrintTicketApi.h"
#include "platform/system/Library.h"

constexpr const char* PRINT_TICKET_PROVIDER_LIBRARY = "libprntvpt.so";
// Results of Load when the library cannot be used.
constexpr DWORD kPTLibraryNotLoaded = 126;
constexpr DWORD kPTFunctionMissing = 127;

class CPTWrapper {
 public:
  explicit CPTWrapper(std::string libraryName = PRINT_TICKET_PROVIDER_LIBRARY,
                      HMODULE ownModule = GetProgramModule());
  virtual ~CPTWrapper();
  CPTWrapper(const CPTWrapper&) = delete;
  CPTWrapper& operator=(const CPTWrapper&) = delete;

  // 0 when the library is loaded (also after an earlier failed resolution, whose functions then
  // answer 6); 126 when it cannot be loaded, 127 when it lacks a function. Concurrent first calls
  // load it once.
  DWORD Load();
  // Resolves the seven functions in order, stopping at the first that is missing.
  DWORD ResolveFunctions();
  void Unload();

  // The provider's functions; 6 (a positive value, which callers compare with 0) when the library
  // or the function is not there. They take no lock: once loaded, nothing changes until Unload.
  HRESULT PTOpenProvider(const char16_t* printerName, DWORD maxVersion, HPTPROVIDER* provider);
  HRESULT PTCloseProvider(HPTPROVIDER provider);
  HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, const PTStream* printTicket, PTStream* capabilities,
                                 char16_t** errorMessage);
  HRESULT PTConvertDevModeToPrintTicket(HPTPROVIDER provider, ULONG devModeSize, const DEVMODEW* devMode,
                                        EPrintTicketScope scope, PTStream* printTicket);
  // Frees what the provider handed out (streams' data, error texts); nothing without the library.
  HRESULT PTReleaseMemory(void* buffer);

 private:
  void Reset();

  std::recursive_mutex m_lock;
  std::string m_libraryName;
  HMODULE m_ownModule;
  platform::Library m_library;
  PFN_PTOpenProvider m_open = nullptr;
  PFN_PTCloseProvider m_close = nullptr;
  PFN_PTGetPrintCapabilities m_getCapabilities = nullptr;
  PFN_PTConvertDevModeToPrintTicket m_devModeToTicket = nullptr;
  PFN_PTConvertPrintTicketToDevMode m_ticketToDevMode = nullptr;
  PFN_PTMergeAndValidatePrintTicket m_mergeAndValidate = nullptr;
  PFN_PTReleaseMemory m_release = nullptr;
};
