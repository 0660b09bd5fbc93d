// Numbers of the texts of the main window, the application core and the programs in the string
// table (a language module may replace them).
#pragma once

#include "platform/text/WinTypes.h"

constexpr UINT IDS_CONFIGURATION = 3;
constexpr UINT IDS_ABOUT_MENU = 4;
constexpr UINT IDS_COULD_NOT_WRITE_CONFIG = 5;
constexpr UINT IDS_ERROR_CAPTION = 6;
constexpr UINT IDS_CLIENT_NAME = 10;
constexpr UINT IDS_PORT_OCCUPIED = 13;
constexpr UINT IDS_SOCKET_INIT_FAILED = 14;
constexpr UINT IDS_NOT_ALLOWED = 19;
constexpr UINT IDS_MANAGER_CAPTION = 42;
constexpr UINT IDS_ERROR_OPENING_REGISTRY = 48;
constexpr UINT IDS_REMOTE_READ_FAILED = 1066;
constexpr UINT IDS_REMOTE_SAVE_FAILED = 1067;
constexpr UINT IDS_SERVER_REJECTED = 57682;
constexpr UINT IDS_RELOAD_FAILED = 57688;
constexpr UINT IDS_UNKNOWN_RESPONSE = 57689;
// The tray menu's texts.
constexpr UINT IDS_MENU_CONFIGURE = 32772;
constexpr UINT IDS_MENU_CLOSE = 32773;
constexpr UINT IDS_MENU_RELOAD = 32776;
constexpr UINT IDS_MENU_ABOUT = 32771;
