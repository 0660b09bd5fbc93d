// The print-ticket provider's C interface: the functions a provider library exports and the small
// records they exchange. Streams and error texts are written by the provider and freed with its
// PTReleaseMemory.
#pragma once

#include <cstdint>

#include "platform/print/DevMode.h"
#include "platform/text/WinTypes.h"

using HRESULT = std::int32_t;
using HPTPROVIDER = void*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_PRINTTICKET_FORMAT = static_cast<HRESULT>(0x80040003);
// HRESULT of a Windows error number.
constexpr HRESULT HResultFromWin32(LONG error) {
  return error <= 0 ? static_cast<HRESULT>(error)
                    : static_cast<HRESULT>((static_cast<std::uint32_t>(error) & 0xFFFF) | 0x80070000u);
}

enum EPrintTicketScope : std::int32_t { kPTPageScope = 0, kPTDocumentScope = 1, kPTJobScope = 2 };

extern "C" {

// A stream the caller hands to the provider empty ({nullptr, 0}); the provider fills `data` with
// `size` bytes. The caller decodes exactly `size` bytes and frees `data` with PTReleaseMemory.
struct PTStream {
  void* data;
  std::uint32_t size;
  std::uint32_t reserved;
};

typedef HRESULT (*PFN_PTOpenProvider)(const char16_t* printerName, DWORD maxVersion, HPTPROVIDER* provider);
typedef HRESULT (*PFN_PTCloseProvider)(HPTPROVIDER provider);
typedef HRESULT (*PFN_PTGetPrintCapabilities)(HPTPROVIDER provider, const PTStream* printTicket,
                                              PTStream* capabilities, char16_t** errorMessage);
typedef HRESULT (*PFN_PTConvertDevModeToPrintTicket)(HPTPROVIDER provider, ULONG devModeSize,
                                                     const DEVMODEW* devMode, EPrintTicketScope scope,
                                                     PTStream* printTicket);
typedef HRESULT (*PFN_PTConvertPrintTicketToDevMode)(HPTPROVIDER provider, const PTStream* printTicket,
                                                     std::int32_t baseType, EPrintTicketScope scope,
                                                     ULONG* devModeSize, DEVMODEW** devMode,
                                                     char16_t** errorMessage);
typedef HRESULT (*PFN_PTMergeAndValidatePrintTicket)(HPTPROVIDER provider, const PTStream* baseTicket,
                                                     const PTStream* deltaTicket, EPrintTicketScope scope,
                                                     PTStream* result, char16_t** errorMessage);
typedef HRESULT (*PFN_PTReleaseMemory)(void* buffer);
}
