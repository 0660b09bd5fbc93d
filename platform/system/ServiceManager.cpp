#include "platform/system/ServiceManager.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

namespace platform {

void NotifyServiceReady() { sd_notify(0, "READY=1"); }

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1"); }

void IgnoreHangup() { signal(SIGHUP, SIG_IGN); }

}  // namespace platform
