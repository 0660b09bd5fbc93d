// The plug-in's entry points, called by the framework glue on the ICA client's thread.
#include "ica_plugin/driver/VirtualDriver.h"
#include "ica_plugin/log/Logger.h"

namespace {
constexpr const char* kLogSource = "QuClntVD";
using Quorvane::Logging::Hex;
using Quorvane::VirtualChannel::TheVirtualDriver;

}  // namespace

extern "C" {

// Open and Poll forward to the single driver object from TheVirtualDriver without tracing; the
// other entry points log their arguments first.
int DriverOpen(VdDriver* driver, VdOpen* open, std::uint16_t* size) {
  return TheVirtualDriver().Open(driver, open, size);
}

int DriverClose(VdDriver* driver, void* close, std::uint16_t*) {
  ICA_LOG(kLevelTrace) << "DriverClose " << Hex(driver) << "," << Hex(close);
  // The driver's Close takes no arguments; the driver and close pointers are only logged.
  return TheVirtualDriver().Close();
}

int DriverInfo(VdDriver* driver, VdInfoBuffer* info, std::uint16_t* size) {
  ICA_LOG(kLevelTrace) << "DriverInfo " << Hex(driver) << "," << Hex(info);
  return TheVirtualDriver().Info(driver, info, size);
}

int DriverPoll(VdDriver* driver, VdPoll* poll, std::uint16_t* size) {
  return TheVirtualDriver().Poll(driver, poll, size);
}

int DriverQueryInformation(VdDriver* driver, VdQueryInformation* query, std::uint16_t* size) {
  ICA_LOG(kLevelTrace) << "DriverQueryInformation " << Hex(driver) << "," << Hex(query);
  if (query != nullptr) ICA_LOG(kLevelTrace) << "pVdQueryInformation->VdInformationClass = " << query->informationClass;
  // Success comes with a reported size of 16 whatever class was asked for, and nothing is written
  // into the query.
  if (size != nullptr) *size = 16;
  return VD_STATUS_SUCCESS;
}

// Accepts any class without acting on it; the request is only traced.
int DriverSetInformation(VdDriver* driver, VdSetInformation* set, std::uint16_t*) {
  ICA_LOG(kLevelTrace) << "DriverSetInformation " << Hex(driver) << "," << Hex(set);
  if (set != nullptr) ICA_LOG(kLevelTrace) << "pVdQueryInformation->VdInformationClass = " << set->informationClass;
  return VD_STATUS_SUCCESS;
}

int DriverGetLastError(VdDriver* driver, VdLastError* error) {
  // Both pointers are needed, since the error is copied from the driver's lastError into the
  // caller's structure.
  if (driver == nullptr || error == nullptr) return VD_STATUS_BAD_ARGUMENT;
  error->error = driver->lastError;
  // The message is always emptied, so a caller gets only the numeric error.
  error->message[0] = '\0';
  return VD_STATUS_SUCCESS;
}
}
