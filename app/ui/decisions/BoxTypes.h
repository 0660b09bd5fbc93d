// Message-box types and answers of the settings dialogs, beside those of the other boxes.
#pragma once

#include "app/service/ConsoleMessage.h"
#include "jobs/replies/MessageBoxThread.h"

constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_ICONTYPEMASK = 0x000000F0;
constexpr UINT MB_TYPEMASK = 0x0000000F;
