// The printer list posts change notices to registered windows; this suite registers none. A weak
// stand-in lets the suite link while no message loop is part of it; a real one replaces it.
#include "platform/WindowMessage.h"

__attribute__((weak)) BOOL QvPostMessage(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
