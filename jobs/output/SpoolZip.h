// The spool ZIP of command 1: the whole job arrives as a ZIP archive of one entry, holding the
// printer-ready data. At connection close the entry is extracted into the client's own temporary
// directory, checked, and printed raw: whole or not at all.
#pragma once

#include <minizip/unzip.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "jobs/output/SpoolSpace.h"
#include "platform/system/File.h"
#include "platform/text/WinTypes.h"

class IPrintOutput;

// The most that one spool archive extracts to unless "SpoolExtractLimit" says otherwise.
constexpr std::uint64_t kMaxSpoolExtractBytes = 256ull << 20;
// Room an extraction leaves on its file system beyond the entry itself.
constexpr std::uint64_t kSpoolFreeSpaceMargin = 1ull << 20;
constexpr std::uint64_t kFreeSpaceUnknown = std::numeric_limits<std::uint64_t>::max();
// Entry names longer than this are refused.
constexpr std::size_t kMaxSpoolEntryName = 255;

// What an extraction may use: at most `maxBytes`; the entry plus kSpoolFreeSpaceMargin must fit
// into `freeBytes`; a set `stop` ends it early. The extracted file is counted in `room`, the
// job's reserved disk space, when there is one.
struct SpoolExtractBounds {
  std::uint64_t maxBytes = kMaxSpoolExtractBytes;
  std::uint64_t freeBytes = kFreeSpaceUnknown;
  const std::atomic<bool>* stop = nullptr;
  CSpoolSpace::Reservation* room = nullptr;
};

// The size that the single entry of the archive at `archivePath` declares. False when the file is
// no archive of exactly one entry.
bool ReadSpoolEntrySize(const std::string& archivePath, std::uint64_t& size);

// Extracts the archive's single entry into `outputPath` (created or truncated; never through a
// link). 1 on success; 0 when the archive cannot be opened or its entry cannot be extracted whole.
int ExtractZipFile(const std::string& outputPath, const std::string& archivePath,
                   const SpoolExtractBounds& bounds = {});
// The archive must hold exactly one entry, which is extracted. When the output cannot be opened
// and the entry's name has a directory part, the output's missing directories are made
// (MakeDirPath) and the output opened once more. Closes the archive. 1 or 0.
int ExtractAllFiles(unzFile archive, const std::string& outputPath, const SpoolExtractBounds& bounds);
// Extracts the current entry into the open file `out`: a plain relative file name of at most
// kMaxSpoolEntryName bytes (no directory entry, no absolute name, no ".."), not encrypted,
// within the bounds, the size it declares and a matching CRC. UNZ_OK or a minizip error
// (UNZ_ERRNO for a failed write).
int ExtractCurrentFile(unzFile archive, platform::File& out, const SpoolExtractBounds& bounds);

// Creates one directory of the spool ZIP's output, only its owner's; a failure other than an
// existing entry of that name is logged with the path. 0 when it was created, else the error
// number.
int MakeDir(const std::string& path);
// Creates every directory of `path`: drops one trailing "/", tries the whole path, and when that
// fails creates the levels one by one; a level whose parent is missing (ENOENT) ends it. TRUE when
// `path` is a directory at the end; FALSE for an empty path.
BOOL MakeDirPath(const std::string& path);

// String 34 "Cannot open temp file": no temporary file could be made for a job.
constexpr UINT IDS_CANNOT_OPEN_TEMP_FILE = 34;

// The print-out at connection close: extracts the received archive `spoolPath` and prints its
// entry raw on the printer of `printerId` through `printer` (the connection's print output), in
// pieces of 10240 bytes. The spool
// file and every working file are deleted afterwards, whatever happened. True when the job was
// printed whole; on any failure nothing is printed (a started spooler job is cancelled).
// `bounds.freeBytes` is found from the client's directory when it is unknown. No scratch file:
// string 34 through `showMessage` (when given).
bool PrintSpoolZip(IPrintOutput& printer, int printerId, const std::string& spoolPath,
                   DWORD protoId, SpoolExtractBounds bounds = {},
                   const std::function<void(const std::string& text, UINT type)>& showMessage = {});
