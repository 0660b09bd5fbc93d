// Basic integer types, result codes and registry constants with the numbers the client's
// formats, logs and peers expect. Everything here is this project's own definition.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using REGSAM = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

#ifndef TRUE
// Supplies Win32 names by value: fixed-width integer aliases, TRUE and FALSE only where they are
// not yet defined, and constexpr result codes, registry types and rights, wait results and socket
// error numbers.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set; this is the same number as WAIT_FAILED.
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Result codes (the numbers the system logs and compares).
constexpr LONG ERROR_SUCCESS = 0;
// These codes are LONG while WinErrorFromErrno returns DWORD; the non-negative values convert
// unchanged. The list is not ordered by number.
constexpr LONG ERROR_INVALID_FUNCTION = 1;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_NOT_READY = 21;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_FILE_EXISTS = 80;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_BUSY = 170;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_FILE_INVALID = 1006;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_CHILD_MUST_BE_VOLATILE = 1021;
constexpr LONG ERROR_OPEN_FAILED = 110;
constexpr LONG ERROR_INVALID_PRINTER_NAME = 1801;
constexpr LONG ERROR_TIMEOUT = 1460;
constexpr LONG ERROR_CANCELLED = 1223;

// Registry value types.
constexpr DWORD REG_NONE = 0;
// REG_SZ and REG_EXPAND_SZ hold strings, REG_MULTI_SZ holds a NUL-separated list, and REG_DWORD
// and REG_QWORD hold 32- and 64-bit numbers.
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Results of waiting for events.
constexpr DWORD WAIT_OBJECT_0 = 0;
// 258 means the wait timed out; WAIT_OBJECT_0 plus an index names the signaled object.
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Registry access rights (only the distinction read / write matters to the settings store).
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
// KEY_READ is 0x20000 plus QUERY_VALUE, ENUMERATE_SUB_KEYS and NOTIFY (0x1 + 0x8 + 0x10 = 0x19).
constexpr REGSAM KEY_READ = 0x20019;
// KEY_WRITE is 0x20000 plus SET_VALUE and CREATE_SUB_KEY (0x2 + 0x4 = 0x6).
constexpr REGSAM KEY_WRITE = 0x20006;
// KEY_ALL_ACCESS sets 0xF0000 plus all six low rights above, 0x3F.
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx dispositions.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
// Tells the caller of a create call whether the key was new or already there.
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Socket error numbers (the numbers the system compares and logs).
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int SOCKET_ERROR = -1;
