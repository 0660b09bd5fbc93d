// The output queue of the file printers: files wait in the pending list, are printed one at a
// time on a worker thread (the caller's thread never waits for the print system), move to the
// printed list and are deleted by a later delete step. Process-wide; every function is
// thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "jobs/output/QVFilePrintable.h"

// Appends a file to the pending list; null is ignored.
void QueuePrintFile(std::unique_ptr<CQVFilePrintable> file);
// One print step: when no file is being printed, starts printing the first pending one.
void PrintNextQueuedFile();
// One delete step: deletes the printed files that can be deleted; the others stay for later.
void DeletePrintedFiles();
// Appends a file to the printed list; null is ignored.
void AddPrintedFile(std::unique_ptr<CQVFilePrintable> file);
// Shut-down: waits for a print in progress, moves every pending file to the printed list without
// printing it, then runs one delete step.
void FlushFilePrintQueue();
// The main window's timer tick: one delete step, then one print step, whatever the interval.
void OnFilePrintTimer();

// For status and tests.
std::size_t GetPendingPrintFileCount();
std::size_t GetPrintedFileCount();
bool IsPrintingFile();
// Waits until the print in progress (if any) has ended.
void WaitForFilePrint();
