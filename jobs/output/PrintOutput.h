// The local output of one raw job, as the protocol engine uses it.
#pragma once

#include "jobs/output/JobReport.h"
#include "platform/text/WinTypes.h"

class IPrintOutput {
 public:
  virtual ~IPrintOutput() = default;

  // Prepares a job on the printer of that ID (negative: the default printer). user and document
  // are UTF-8 texts or null (then the stored names stay). jobType 0 spooler, 3 PostScript file.
  // 0 on success, else an error code.
  virtual int OpenPrintStream(int printerID, const char* user, const char* document,
                              int jobType) = 0;
  // Writes one decompressed block; first marks the job's first block, last its final one.
  // 0 on success, else an error code.
  virtual int WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) = 0;
  // Ends the job's output after its last block.
  virtual void ClosePrintStream() = 0;
  // Throws away a job that broke off before its last block: nothing of it is printed.
  virtual void AbortPrintStream() = 0;
  // Where the current or last job went (for the job's line in the log).
  virtual PrintJobTarget GetJobTarget() const { return {}; }
};
