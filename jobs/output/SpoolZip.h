// The spool ZIP of command 1: the whole job arrives as a ZIP archive of one entry, holding the
// printer-ready data. At connection close the entry is extracted into the client's own temporary
// directory, checked, and printed raw: whole or not at all.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <string>

#include "platform/system/File.h"
#include "platform/text/WinTypes.h"

class IPrintOutput;

// The most that one spool archive may extract to (the free disk space may set a lower bound).
constexpr std::uint64_t kMaxSpoolExtractBytes = 1ull << 30;

// Extracts the archive's single entry into `outputPath` (created or truncated; never through a
// link). 1 on success; 0 when the archive cannot be opened or its entry cannot be extracted whole.
int ExtractZipFile(const std::string& outputPath, const std::string& archivePath,
                   std::uint64_t limit = kMaxSpoolExtractBytes);
// The archive must hold exactly one entry, which is extracted. Closes the archive. 1 or 0.
int ExtractAllFiles(unzFile archive, const std::string& outputPath, std::uint64_t limit);
// Extracts the current entry into the open file `out`: a plain relative file name (no directory
// entry, no absolute name, no ".."), not encrypted, at most `limit` bytes, the size it declares
// and a matching CRC. UNZ_OK or a minizip error (UNZ_ERRNO for a failed write).
int ExtractCurrentFile(unzFile archive, platform::File& out, std::uint64_t limit);

// The print-out at connection close: extracts the received archive `spoolPath` and prints its
// entry raw on the printer of `printerId` through `printer` (the connection's print output), in
// pieces of 10240 bytes. The spool
// file and every working file are deleted afterwards, whatever happened. True when the job was
// printed whole; on any failure nothing is printed (a started spooler job is cancelled).
bool PrintSpoolZip(IPrintOutput& printer, int printerId, const std::string& spoolPath,
                   DWORD protoId);
