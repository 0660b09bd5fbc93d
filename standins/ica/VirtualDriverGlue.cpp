// The framework glue compiled into a virtual driver: Load hands out the eight procedures, which
// call the plug-in's Driver* entry points. Load is the only symbol a plug-in exports.
#include "standins/ica/VirtualDriver.h"

namespace {

// Nothing is set up at load time; the driver's work begins at open, so this step reports success
// without calling the plug-in.
int ProcLoad(VdDriver*, void*, std::uint16_t*) { return VD_STATUS_SUCCESS; }
// The host unloads the driver next: what an open driver holds is released now.
int ProcUnload(VdDriver* driver, void*, std::uint16_t* size) { return DriverClose(driver, nullptr, size); }

// On success the channels the plug-in reported in the open record are copied into the host's
// driver record, so the host sees them in channelMask; a null driver or record skips the copy, but
// the result still comes back.
int ProcOpen(VdDriver* driver, void* record, std::uint16_t* size) {
  auto* open = static_cast<VdOpen*>(record);
  const int result = DriverOpen(driver, open, size);
  if (result == VD_STATUS_SUCCESS && driver != nullptr && open != nullptr) driver->channelMask = open->channelMask;
  return result;
}

int ProcClose(VdDriver* driver, void* record, std::uint16_t* size) { return DriverClose(driver, record, size); }

int ProcInfo(VdDriver* driver, void* record, std::uint16_t* size) {
  return DriverInfo(driver, static_cast<VdInfoBuffer*>(record), size);
}

int ProcPoll(VdDriver* driver, void* record, std::uint16_t* size) {
  return DriverPoll(driver, static_cast<VdPoll*>(record), size);
}

// The last-error class is answered here rather than by DriverQueryInformation: the buffer must
// hold a whole 260-byte VdLastError, so a 256-byte buffer gets VD_STATUS_BUFFER_TOO_SMALL and the
// plug-in is not asked. A null query passes through to the plug-in.
int ProcQueryInformation(VdDriver* driver, void* record, std::uint16_t* size) {
  auto* query = static_cast<VdQueryInformation*>(record);
  if (query != nullptr && query->informationClass == VD_INFO_LAST_ERROR) {
    if (query->buffer == nullptr || query->bufferLength < sizeof(VdLastError)) return VD_STATUS_BUFFER_TOO_SMALL;
    const int result = DriverGetLastError(driver, static_cast<VdLastError*>(query->buffer));
    query->returnedLength = sizeof(VdLastError);
    return result;
  }
  return DriverQueryInformation(driver, query, size);
}

int ProcSetInformation(VdDriver* driver, void* record, std::uint16_t* size) {
  return DriverSetInformation(driver, static_cast<VdSetInformation*>(record), size);
}

}  // namespace

// The host's table must have room for all eight procedures; a null table or a smaller count gets
// VD_STATUS_BAD_ARGUMENT with nothing written, and on success the count is set to eight.
extern "C" __attribute__((visibility("default"))) int Load(VdProcedureTable* table) {
  if (table == nullptr || table->procedureCount < VD_PROCEDURE_COUNT) return VD_STATUS_BAD_ARGUMENT;
  table->procedures[VD_PROCEDURE_LOAD] = ProcLoad;
  table->procedures[VD_PROCEDURE_UNLOAD] = ProcUnload;
  table->procedures[VD_PROCEDURE_OPEN] = ProcOpen;
  table->procedures[VD_PROCEDURE_CLOSE] = ProcClose;
  table->procedures[VD_PROCEDURE_INFO] = ProcInfo;
  table->procedures[VD_PROCEDURE_POLL] = ProcPoll;
  table->procedures[VD_PROCEDURE_QUERY_INFORMATION] = ProcQueryInformation;
  table->procedures[VD_PROCEDURE_SET_INFORMATION] = ProcSetInformation;
  table->procedureCount = VD_PROCEDURE_COUNT;
  return VD_STATUS_SUCCESS;
}
