// The debug log: one logger per process, switched on by "DebugLevel" and "DebugFile" in the
// settings store, writing UTF-16LE lines into one file shared by every client process.
#pragma once

#include <string>

#include "platform/text/WinTypes.h"

constexpr UINT LOG_ERROR = 1;
constexpr UINT LOG_WARNING = 2;
constexpr UINT LOG_INFO = 4;

// Formats one line (printf style; %s takes UTF-8 text) and writes it when `level` is on.
// `module` may be null. Never fails towards the caller. Errors and warnings also go to stderr as
// "<program>: <text>" (warnings as "<program>: warning: <text>"), whatever the log's switches.
void LogMessage(UINT level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A line the administrator always sees (one per print job): on stderr as "<program>: <text>",
// and in the log file at the information level when that is on.
void LogNotice(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one line to stderr as LogMessage does for errors and warnings, without the log file.
// When stderr is the journal, the line begins with its priority: "<3>" error, "<4>" warning,
// "<5>" (notice) for any other level.
void WriteConsoleLine(UINT level, const std::string& text);

// Writes `text` into the log file only (for texts the caller puts on stderr in its own words).
void LogToFileOnly(UINT level, const char* module, const std::string& text);

// Logs a block of bytes as one multi-line hex dump.
void LogHexDump(UINT level, const char* module, int length, const BYTE* data);

// The level mask read at start-up; 0 means logging is off.
DWORD GetDebugLogMask();
