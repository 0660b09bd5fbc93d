/*
 * The object is marked for the leak checker to ignore only under AddressSanitizer; elsewhere
 * nothing happens.
 */
#include "platform/system/ProcessLifeObject.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

void KeepForTheProcessLife(const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

}  // namespace platform
