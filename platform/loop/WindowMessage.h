// Window handles and messages: a window is a message target on the message loop of the thread
// that created it. Posting is thread-safe and first in, first out.
#pragma once

#include "platform/text/WinTypes.h"

struct QvWindowObject;
using HWND = QvWindowObject*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_USER = 0x0400;

extern "C" {
// Queues a message for the window from any thread. TRUE when queued.
BOOL QvPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}
