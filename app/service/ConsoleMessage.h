// The message boxes of the service program's command-line paths (installation, removal, usage):
// the program has no desktop, so the text goes to the terminal and to the log.
#pragma once

#include <string>

#include "jobs/replies/MessageBoxThread.h"
#include "platform/text/WinTypes.h"

constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Writes "caption: text" to standard output unless `quiet`, and logs it. A text with the error
// icon is logged as an error, which puts it on stderr even with `quiet`. Returns IDOK.
int ConsoleMessage(const std::string& text, const std::string& caption, UINT type, BOOL quiet);
