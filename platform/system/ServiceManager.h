// What the service tells systemd about itself, and the signals a service leaves alone. Outside
// systemd (no NOTIFY_SOCKET) the notifications do nothing.
#pragma once

namespace platform {

// The listeners are up: systemd may start what waits for the service.
void NotifyServiceReady();
// The service has begun to shut down.
void NotifyServiceStopping();
// A hang-up (the terminal closed, or "systemctl kill -s HUP") does not end the process.
void IgnoreHangup();

}  // namespace platform
