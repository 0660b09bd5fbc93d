// The print system's status codes (IPP status codes) as the logs name them.
#pragma once

#include <string>

namespace platform {

// What the print system answers for a printer it does not have (client-error-not-found).
constexpr int kPrintStatusNotFound = 0x0406;

// The status's name, for example "client-error-not-found".
std::string PrintStatusText(int status);

}  // namespace platform
