// Objects made to live until the process ends, on purpose: the leak checker of the instrumented
// builds is told of them, since the last reference to one may go before the process does (kept by
// a library that its host unloads first).
#pragma once

namespace platform {

void KeepForTheProcessLife(const void* object);

}  // namespace platform
