/*
 * Extracts the single entry of a received spool archive into a scratch file and prints that file
 * raw. ExtractZipFile opens the archive and hands it to ExtractAllFiles, which opens the output,
 * making its directories when needed. ExtractCurrentFile then copies the entry in pieces and
 * checks its name, encryption, declared size, the free space and the stop flag. PrintSpoolZip runs
 * this path for one job and counts the scratch file in the job's reservation; ReadSpoolEntrySize
 * only reads the declared size.
 */
#include "jobs/output/SpoolZip.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/log/DebugLog.h"
#include "foundation/text/StringTable.h"
#include "jobs/output/PrintOutput.h"
#include "jobs/replies/MessageBoxThread.h"
#include "platform/system/File.h"
#include "platform/system/TempDir.h"

namespace {

const char kModule[] = "Proto";
constexpr std::size_t kExtractPiece = 8192;
constexpr std::size_t kPrintPiece = 10240;

// A name that stays inside the directory it is extracted to.
bool IsPlainEntryName(std::string_view name) {
  if (name.empty() || name.back() == '/' || name.back() == '\\') return false;  // directory
  if (name.front() == '/' || name.front() == '\\') return false;                // absolute
  if (name.size() >= 2 && name[1] == ':') return false;                         // drive letter
  // Splits on both separators and rejects any segment that is exactly "..": "a/../b" fails on its
  // second segment, while "a..b" passes. The last segment is checked too, because end becomes size
  // and start then moves past it.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::uint64_t FreeSpaceOf(const std::string& directory) {
  // A negative answer becomes kFreeSpaceUnknown, which turns off the free-space check in
  // ExtractCurrentFile.
  const long long free = platform::FreeDiskSpace(directory);
  return free >= 0 ? static_cast<std::uint64_t>(free) : kFreeSpaceUnknown;
}

// Whether the archive's current entry is named with a directory part ("jobs/job.prn").
bool EntryHasDirectoryPart(unzFile archive) {
  // Passing one byte less than the buffer keeps its zeroed last byte as a terminator. A failed
  // read counts as no directory part, so no directories are made.
  unz_file_info64 info;
  char name[kMaxSpoolEntryName + 1] = {};
  if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  return std::string_view(name).find_first_of("/\\") != std::string_view::npos;
}

// The directory part of a path; empty when it has none.
std::string DirectoryOf(const std::string& path) {
  // Only '/' separates, and the slash is kept: "/tmp/q/job.prn" gives "/tmp/q/", and MakeDirPath
  // trims that slash.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool Stopped(const SpoolExtractBounds& bounds) {
  return bounds.stop && bounds.stop->load(std::memory_order_relaxed);
}

}  // namespace

int ExtractCurrentFile(unzFile archive, platform::File& out, const SpoolExtractBounds& bounds) {
  unz_file_info64 info;
  // The name's length comes from the entry's header; minizip fills the buffer without a
  // terminator when the name does not fit.
  int result = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) return result;
  // Checking the header's length first means the second read always fits the name and its
  // terminator into the 256-byte buffer.
  if (info.size_filename > kMaxSpoolEntryName) {
    LogMessage(LOG_ERROR, kModule, "spool archive entry name of %lu bytes is longer than %zu bytes",
               static_cast<unsigned long>(info.size_filename), kMaxSpoolEntryName);
    return UNZ_BADZIPFILE;
  }
  char name[kMaxSpoolEntryName + 1] = {};
  result = unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) return result;
  // The view uses the declared length, so a NUL inside the name is caught. Such a NUL would cut
  // the C string short and hide the rest of the name.
  const std::string_view nameView(name, info.size_filename);
  if (nameView.find('\0') != std::string_view::npos || !IsPlainEntryName(nameView)) {
    LogMessage(LOG_ERROR, kModule, "spool archive entry <%s> is not a plain file name", name);
    return UNZ_BADZIPFILE;
  }
  // Bit 0 of the general-purpose flag marks an encrypted entry.
  if (info.flag & 1) {
    LogMessage(LOG_ERROR, kModule, "spool archive entry <%s> is encrypted", name);
    return UNZ_BADZIPFILE;
  }
  const std::uint64_t size = info.uncompressed_size;
  if (size > bounds.maxBytes) {
    LogMessage(LOG_ERROR, kModule, "spool archive entry <%s> is too large (%llu bytes, at most %llu)", name,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(bounds.maxBytes));
    return UNZ_BADZIPFILE;
  }
  // Example: with 10 MiB free and a 9.5 MiB entry, 9.5 MiB plus the 1 MiB margin is more than 10
  // MiB. The entry is refused, and 0.5 MiB is logged as needed.
  if (bounds.freeBytes != kFreeSpaceUnknown && size + kSpoolFreeSpaceMargin > bounds.freeBytes) {
    LogMessage(LOG_ERROR, kModule,
               "spool archive entry <%s> of %llu bytes does not fit: %llu bytes free, %llu more needed "
               "(with %llu to spare)",
               name, static_cast<unsigned long long>(size), static_cast<unsigned long long>(bounds.freeBytes),
               static_cast<unsigned long long>(size + kSpoolFreeSpaceMargin - bounds.freeBytes),
               static_cast<unsigned long long>(kSpoolFreeSpaceMargin));
    return UNZ_BADZIPFILE;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kExtractPiece]);
  if (!buffer) return UNZ_INTERNALERROR;
  result = unzOpenCurrentFile(archive);
  if (result != UNZ_OK) return result;
  std::uint64_t total = 0;
  for (;;) {
    // The stop flag is tested before each read, so a stop ends the extraction within one 8192-byte
    // piece.
    if (Stopped(bounds)) {
      result = UNZ_INTERNALERROR;
      break;
    }
    int n = unzReadCurrentFile(archive, buffer.get(), kExtractPiece);
    if (n < 0) {
      result = n;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The count is checked before the write, so the output never holds more than the declared
    // size, even when the data runs on.
    if (total > size) {
      // More than it declares: a bomb or a broken archive.
      result = UNZ_BADZIPFILE;
      break;
    }
    if (!out.WriteAll(buffer.get(), static_cast<std::size_t>(n))) {
      result = UNZ_ERRNO;
      break;
    }
  }
  // The entry is closed on every path. Its result counts only when the loop itself succeeded.
  int closeResult = unzCloseCurrentFile(archive);  // reports a CRC mismatch
  if (result == UNZ_OK) result = closeResult;
  // Catches an entry that ends short of its declared size.
  if (result == UNZ_OK && total != info.uncompressed_size) result = UNZ_BADZIPFILE;
  return result;
}

int MakeDir(const std::string& path) {
  int error = 0;
  // EEXIST is returned without a log line; MakeDirPath treats it as a directory already there.
  if (platform::CreatePrivateDirectory(path, &error)) return 0;
  if (error != EEXIST) LogMessage(LOG_ERROR, kModule, "cannot create the directory <%s>: %s", path.c_str(), strerror(error));
  return error;
}

BOOL MakeDirPath(const std::string& path) {
  std::string whole = path;
  if (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  if (whole.empty()) return FALSE;
  const int error = MakeDir(whole);
  if (error != 0 && error != EEXIST) {
    // Level by level from the top; the levels that exist already are passed.
    for (std::size_t end = whole.find('/', 1); end != std::string::npos; end = whole.find('/', end + 1)) {
      if (MakeDir(whole.substr(0, end)) == ENOENT) return FALSE;
    }
    if (MakeDir(whole) == ENOENT) return FALSE;
  }
  return platform::IsWritableDirectory(whole) ? TRUE : FALSE;
}

int ExtractAllFiles(unzFile archive, const std::string& outputPath, const SpoolExtractBounds& bounds) {
  unz_global_info64 global;
  int ok = 0;
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) {
    LogMessage(LOG_ERROR, kModule, "spool archive: no directory");
  } else if (global.number_entry != 1) {
    LogMessage(LOG_ERROR, kModule, "spool archive holds %llu entries instead of one",
               static_cast<unsigned long long>(global.number_entry));
  } else {
    platform::File out = platform::File::Open(outputPath, platform::File::Mode::Replace);
    // A second open is tried only when the entry's name has a directory part and the output's
    // directories could be made.
    if (!out && EntryHasDirectoryPart(archive) && MakeDirPath(DirectoryOf(outputPath))) {
      out = platform::File::Open(outputPath, platform::File::Mode::Replace);
    }
    if (!out) {
      LogMessage(LOG_ERROR, kModule, "cannot open <%s> for extraction (errno %d)",
                 outputPath.c_str(), out.Error());
    } else {
      int result = ExtractCurrentFile(archive, out, bounds);
      // A failed close fails an otherwise good extraction.
      if (!out.Close() && result == UNZ_OK) result = UNZ_ERRNO;
      if (result == UNZ_OK)
        ok = 1;
      else
        LogMessage(LOG_ERROR, kModule, "extracting the spool archive failed (%d)", result);
    }
  }
  // Reached on every branch, so the archive handed in is always closed.
  unzClose(archive);
  return ok;
}

int ExtractZipFile(const std::string& outputPath, const std::string& archivePath,
                   const SpoolExtractBounds& bounds) {
  unzFile archive = unzOpen64(archivePath.c_str());
  if (!archive) {
    LogMessage(LOG_ERROR, kModule, "<%s> is not a ZIP archive", archivePath.c_str());
    return 0;
  }
  return ExtractAllFiles(archive, outputPath, bounds);
}

bool ReadSpoolEntrySize(const std::string& archivePath, std::uint64_t& size) {
  unzFile archive = unzOpen64(archivePath.c_str());
  if (!archive) return false;
  unz_global_info64 global;
  unz_file_info64 info;
  // The && order means the entry's info is read only when there is exactly one entry; `size` is
  // left untouched on false.
  const bool read = unzGetGlobalInfo64(archive, &global) == UNZ_OK && global.number_entry == 1 &&
                    unzGoToFirstFile(archive) == UNZ_OK &&
                    unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK;
  unzClose(archive);
  if (read) size = info.uncompressed_size;
  return read;
}

bool PrintSpoolZip(IPrintOutput& printer, int printerId, const std::string& spoolPath,
                   DWORD protoId, SpoolExtractBounds bounds,
                   const std::function<void(const std::string& text, UINT type)>& showMessage) {
  const std::string directory = platform::GetClientTempPath();
  platform::File scratchFile = platform::File::CreateTemp("qvn");
  if (!scratchFile) {
    LogMessage(LOG_ERROR, kModule, "Cannot open temp file (Proto 0x%x) in %s", protoId, directory.c_str());
    if (showMessage) showMessage(LoadResString(IDS_CANNOT_OPEN_TEMP_FILE), MB_OK);
    // The received spool file is removed even when no scratch file could be made, so the job is
    // dropped.
    platform::RemoveFile(spoolPath);
    return false;
  }
  const std::string scratch = scratchFile.Path();
  scratchFile.Close();
  // The scratch file is counted as written for the job's reservation before extraction fills it.
  if (bounds.room) bounds.room->AddFile(scratch);

  bool printed = false;
  platform::File in;
  // `bounds` is a copy, so the free space looked up here is not seen by the caller.
  if (bounds.freeBytes == kFreeSpaceUnknown) bounds.freeBytes = FreeSpaceOf(directory);
  if (!ExtractZipFile(scratch, spoolPath, bounds)) {
    LogMessage(LOG_ERROR, kModule, "OnClose(): spool file not printed: extraction failed (Proto 0x%x)",
               protoId);
  } else if (!(in = platform::File::Open(scratch, platform::File::Mode::Read))) {
    LogMessage(LOG_ERROR, kModule, "OnClose(): Error in SpoolFile Open (Proto 0x%x)", protoId);
  } else if (printer.OpenPrintStream(printerId, nullptr, nullptr, 0) == -1) {
    LogMessage(LOG_ERROR, kModule, "OnClose(): Error in OpenPrinter (Proto 0x%x)", protoId);
    printer.AbortPrintStream();
  } else {
    const long long fileSize = in.Size();
    const std::uint64_t size = fileSize > 0 ? static_cast<std::uint64_t>(fileSize) : 0;
    // The number of pieces rounds up: 25000 bytes give 3 pieces of 10240, 10240 and 4520 bytes. An
    // empty file gives 0 pieces, so nothing is written and the stream is closed as printed.
    const std::uint64_t pieces = (size + kPrintPiece - 1) / kPrintPiece;
    std::unique_ptr<BYTE[]> buffer(new BYTE[kPrintPiece]);
    printed = true;
    for (std::uint64_t i = 0; i < pieces; ++i) {
      const std::size_t want =
          i + 1 < pieces ? kPrintPiece : static_cast<std::size_t>(size - i * kPrintPiece);
      // Each piece is read, then the stop flag is tested, then it is written; the third argument
      // marks the last piece.
      if (in.ReadFull(buffer.get(), want) != static_cast<long long>(want) || Stopped(bounds) ||
          printer.WritePrintStream(buffer.get(), static_cast<UINT>(want), i + 1 == pieces, FALSE) != 0) {
        LogMessage(LOG_ERROR, kModule, "Error in WritePrintStream (Proto 0x%x)", protoId);
        printed = false;
        break;
      }
    }
    // A job that did not get its last piece is thrown away.
    if (printed)
      printer.ClosePrintStream();
    else
      printer.AbortPrintStream();
  }
  // Runs on every branch, although `in` may never have been opened.
  in.Close();
  platform::RemoveFile(scratch);
  platform::RemoveFile(spoolPath);
  return printed;
}
