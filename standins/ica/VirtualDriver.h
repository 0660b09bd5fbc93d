// The virtual-driver interface of the ICA client, as this tree stands it in: what a host (the ICA
// client with its WD) and a plug-in (a virtual driver) exchange. The host loads the plug-in,
// calls its one export `Load` with a procedure table that Load fills, and then calls those
// procedures; the framework glue compiled into every plug-in (VirtualDriverGlue.cpp) routes them
// to the plug-in's Driver* entry points declared below.
//
// Byte layouts that cross the channel (DriverInfo's record) have fixed widths and are checked;
// the records that carry pointers are this interface's own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Status codes.
constexpr int VD_STATUS_SUCCESS = 0;
constexpr int VD_STATUS_NO_DATA = 21;          // a poll that sent nothing
constexpr int VD_STATUS_NO_OUTPUT_ROOM = 30;   // the output buffer had no room: poll again
constexpr int VD_STATUS_NO_MEMORY = 1001;
constexpr int VD_STATUS_BUFFER_TOO_SMALL = 1004;
constexpr int VD_STATUS_BAD_ARGUMENT = -1;

// Information classes.
constexpr int VD_INFO_LAST_ERROR = 0;
constexpr int VD_INFO_VIRTUAL_WRITE_HOOK = 10;
constexpr int VD_INFO_OPEN_VIRTUAL_CHANNEL = 33;

// A query or set of information: the class and its record.
struct WdInformation {
  int informationClass;
  void* data;
  std::uint32_t length;
};

// The WD's procedures, called by index.
constexpr int WD_PROCEDURE_QUERY_INFORMATION = 6;
constexpr int WD_PROCEDURE_SET_INFORMATION = 7;
constexpr int WD_PROCEDURE_COUNT = 8;
typedef int (*WdProcedure)(void* wd, WdInformation* information);
struct WdLink {
  void* wd;
  WdProcedure procedures[WD_PROCEDURE_COUNT];
};

// The driver record the host keeps for the plug-in.
struct VdDriver {
  std::uint32_t channelMask;  // bit n: channel number n opened
  WdLink* wdLink;
  int lastError;
  void* privateData;
};

// The open record: the WD link, and the channels the plug-in opened (filled by the plug-in).
struct VdOpen {
  WdLink* wdLink;
  std::uint32_t channelMask;
};

struct VdPoll {
  std::uint32_t pollCount;
};

// DriverInfo's buffer: where the record goes and how many bytes fit (set to the record's size).
struct VdInfoBuffer {
  std::uint8_t* buffer;
  std::uint16_t byteCount;
};

struct VdQueryInformation {
  int informationClass;
  void* buffer;
  std::uint32_t bufferLength;
  std::uint32_t returnedLength;
};

struct VdSetInformation {
  int informationClass;
  void* buffer;
  std::uint32_t bufferLength;
};

// What class 0 (last error) returns.
struct VdLastError {
  std::int32_t error;
  char message[256];
};
static_assert(sizeof(VdLastError) == 260);

// Class 33: the channel's name in, its number out.
struct VdOpenVirtualChannel {
  const char* name;
  std::uint16_t channelNumber;
};

// The WD's output procedures, each given the WD data first.
typedef int (*OutBufReserveProc)(void* wdData, std::uint16_t size);
typedef int (*OutBufAppendProc)(void* wdData, const std::uint8_t* data, std::uint16_t size);
typedef int (*OutBufWriteProc)(void* wdData);
typedef int (*AppendVdHeaderProc)(void* wdData, std::uint16_t channelNumber, std::uint16_t size);
// The plug-in's receiver of what arrives on a channel: one call per message.
typedef void (*VdDataArrivalProc)(VdDriver* driver, std::uint16_t channelNumber, const std::uint8_t* data,
                                  std::uint16_t length);

// Class 10: the plug-in gives the channel, its driver record and its receiver; the WD fills in
// its data, the output procedures and the largest write it takes (header included).
struct VdWriteHook {
  std::uint16_t channelNumber;
  VdDriver* driver;
  VdDataArrivalProc dataArrival;
  void* wdData;
  OutBufReserveProc outBufReserve;
  OutBufAppendProc outBufAppend;
  OutBufWriteProc outBufWrite;
  AppendVdHeaderProc appendVdHeader;
  std::uint16_t maximumWriteSize;
};

// The record DriverInfo writes: the module header of a virtual driver and one field of the
// plug-in's own, 50 bytes, little-endian.
#pragma pack(push, 1)
struct VdModuleInfo {
  std::uint16_t byteCount;
  std::uint8_t moduleCount;
  std::uint8_t moduleClass;
  std::uint8_t versionLow;
  std::uint8_t versionHigh;
  std::uint8_t moduleName[13];
  std::uint8_t hostModuleName[9];
  std::uint16_t moduleDate;
  std::uint16_t moduleTime;
  std::uint32_t moduleSize;
  std::uint32_t channelMask;
  std::uint8_t bandwidthQuota;
  std::uint8_t flowControl;
  std::uint8_t reserved[6];
  std::uint16_t maximumDataSize;
};
#pragma pack(pop)
static_assert(sizeof(VdModuleInfo) == 50);
static_assert(offsetof(VdModuleInfo, hostModuleName) == 19);
static_assert(offsetof(VdModuleInfo, moduleDate) == 28);
static_assert(offsetof(VdModuleInfo, channelMask) == 36);
static_assert(offsetof(VdModuleInfo, bandwidthQuota) == 40);
static_assert(offsetof(VdModuleInfo, maximumDataSize) == 48);
constexpr std::uint8_t VD_MODULE_CLASS_VIRTUAL_DRIVER = 3;

// The procedures Load hands out, by index.
constexpr int VD_PROCEDURE_LOAD = 0;
constexpr int VD_PROCEDURE_UNLOAD = 1;
constexpr int VD_PROCEDURE_OPEN = 2;
constexpr int VD_PROCEDURE_CLOSE = 3;
constexpr int VD_PROCEDURE_INFO = 4;
constexpr int VD_PROCEDURE_POLL = 5;
constexpr int VD_PROCEDURE_QUERY_INFORMATION = 6;
constexpr int VD_PROCEDURE_SET_INFORMATION = 7;
constexpr int VD_PROCEDURE_COUNT = 8;
typedef int (*VdProcedure)(VdDriver* driver, void* record, std::uint16_t* size);
struct VdProcedureTable {
  int procedureCount;  // in: room for this many; out: how many were filled
  VdProcedure procedures[VD_PROCEDURE_COUNT];
};

// The plug-in's one export.
typedef int (*VdLoadProc)(VdProcedureTable* table);
int Load(VdProcedureTable* table);

// The plug-in's entry points, which the glue calls.
int DriverOpen(VdDriver* driver, VdOpen* open, std::uint16_t* size);
int DriverClose(VdDriver* driver, void* close, std::uint16_t* size);
int DriverInfo(VdDriver* driver, VdInfoBuffer* info, std::uint16_t* size);
int DriverPoll(VdDriver* driver, VdPoll* poll, std::uint16_t* size);
int DriverQueryInformation(VdDriver* driver, VdQueryInformation* query, std::uint16_t* size);
int DriverSetInformation(VdDriver* driver, VdSetInformation* set, std::uint16_t* size);
int DriverGetLastError(VdDriver* driver, VdLastError* error);
}
