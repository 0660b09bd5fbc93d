// The C interface of libQVClnt.so, the print client as a library inside a host process. A host
// loads the library by its absolute path, calls InitializeDLL(1) once, opens connections
// (OpenDLLEx), hands over every block the print server sent (SendDLLEx), reads the replies
// (ReceiveDLLEx, which never blocks) and sends them back unchanged, closes the connections
// (CloseDLLEx) and finally calls FinalizeDLL before it unloads the library. A failed call leaves
// its Windows error code for the calling thread in GetLastErrorDLL.
//
// A host need not ask the connections again and again: GetReplyEventDLL gives a descriptor (an
// eventfd, the same for the library's life once InitializeDLL was called; -1 with error 21
// before) that becomes readable whenever a connection has queued a reply. The host waits for it
// (poll, epoll), reads its 8-byte count, which clears it, and then reads each of its connections
// until ReceiveDLLEx gives 0 bytes.
#pragma once

#include <cstdint>

extern "C" {

typedef int (*PFN_InitializeDLL)(unsigned int mode);
typedef int (*PFN_OpenDLL)();
typedef int (*PFN_SendDLL)(int length, const char* data);
typedef int (*PFN_ReceiveDLL)(char* buffer, int size, unsigned int* received);
typedef int (*PFN_CloseDLL)();
typedef int (*PFN_GetVersionDLL)(int* version);
typedef int (*PFN_FinalizeDLL)();
typedef int (*PFN_CleanDLL)();
typedef int (*PFN_FilterMsgDLL)();
typedef void (*PFN_QVCSetupW)(void* window, void* instance, const char16_t* commandLine, int show);
typedef void (*PFN_QVCSetup)(void* window, void* instance, const char* commandLine, int show);
typedef int (*PFN_OpenDLLEx)(std::uintptr_t* id);
typedef int (*PFN_SendDLLEx)(std::uintptr_t id, const char* data, unsigned int length);
typedef int (*PFN_ReceiveDLLEx)(std::uintptr_t id, char* buffer, unsigned int size, unsigned int* received);
typedef int (*PFN_CloseDLLEx)(std::uintptr_t id);
typedef unsigned int (*PFN_GetLastErrorDLL)();
typedef int (*PFN_GetReplyEventDLL)();

}

// The version GetVersionDLL reports.
constexpr int QVCLNT_INTERFACE_VERSION = 0x00010001;
