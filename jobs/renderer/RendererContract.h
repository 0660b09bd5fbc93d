// The renderer library's C interface: the job record the client passes, the functions it calls
// and the notifications the renderer posts back to the record's window.
#pragma once

#include <cstdint>

#include "platform/loop/WindowMessage.h"

// Posted by the renderer to the job record's window: wParam = code, lParam = job handle.
constexpr UINT WM_RENDERER_NOTIFY = WM_USER + 1;

constexpr UINT RENDERER_NOTIFY_STOP = 1;
constexpr UINT RENDERER_NOTIFY_WRITE_DONE = 2;
constexpr UINT RENDERER_NOTIFY_WRITE_FAILED = 4;
constexpr UINT RENDERER_NOTIFY_PRINTED = 5;
constexpr UINT RENDERER_NOTIFY_PRINT_FAILED = 6;
constexpr UINT RENDERER_NOTIFY_VIEW_CLOSED = 18;

// Open mode of a job: the base, plus the bits a DEVMODE trailer asks for.
constexpr std::uint32_t RENDERER_OPEN_MODE = 5;
constexpr std::uint32_t RENDERER_OPEN_MODE_BIT3 = 0x100;
constexpr std::uint32_t RENDERER_OPEN_MODE_BIT4 = 0x200;

using QVEMFJOB = std::intptr_t;

extern "C" {

// Job record, 64 bytes. Texts are NUL-terminated UTF-16; they and the DEVMODE belong to the caller
// and stay valid until the job is closed. pReserved[0], when set, is the caller's message poster
// (PFN_QvPostMessage) for the notifications to hNotifyWindow: a client inside a library that a host
// loaded keeps its poster to itself, so the renderer cannot find it among the process's symbols.
// pReserved[1] is whose the job is: set only while QVEMFOpenJob runs, to the user (NUL-terminated
// UTF-16) that the caller impersonates for it; null, the caller's own account. The renderer
// starts the job's print-system job for that account, whatever pwcsUserName shows.
struct QVEMFJobInfo {
  std::uint32_t dwSize;
  std::uint32_t dwPadding;
  const char16_t* pwcsPrinterName;
  const char16_t* pwcsDocumentName;
  const char16_t* pwcsUserName;
  HWND hNotifyWindow;
  const void* pDevMode;
  const void* pReserved[2];
};

typedef QVEMFJOB (*PFN_QVEMFOpenJob)(std::uint32_t mode, QVEMFJobInfo* info);
typedef int (*PFN_QVEMFWriteData)(QVEMFJOB job, const void* data, std::uint32_t length);
typedef int (*PFN_QVEMFWriteDataAsync)(QVEMFJOB job, const void* data, std::uint32_t length);
typedef void (*PFN_QVEMFCloseJob)(QVEMFJOB job);
typedef void (*PFN_QVEMFCloseView)(QVEMFJOB job);
typedef int (*PFN_QVEMFGetLastError)();
typedef int (*PFN_QVEMFJobGetLastError)(QVEMFJOB job);
typedef int (*PFN_QVEMFGetDLLVersion)();
typedef int (*PFN_QVEMFIsJobActive)(QVEMFJOB job);

// The platform's poster, resolved at run time by the renderer.
typedef BOOL (*PFN_QvPostMessage)(HWND, UINT, WPARAM, LPARAM);
}

static_assert(sizeof(QVEMFJobInfo) == 64, "the job record is 64 bytes");
