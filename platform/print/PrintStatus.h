// The print system's status codes (IPP status codes) as the logs name them.
#pragma once

#include <string>

namespace platform {

// What the print system answers for a printer it does not have (client-error-not-found).
constexpr int kPrintStatusNotFound = 0x0406;
// What it answers for a job on a queue that refuses new jobs (server-error-not-accepting-jobs).
constexpr int kPrintStatusNotAccepting = 0x0506;

// The status's name, for example "client-error-not-found".
std::string PrintStatusText(int status);
// The status as the logs give its number: "IPP status 0x0406".
std::string PrintStatusCode(int status);

}  // namespace platform
