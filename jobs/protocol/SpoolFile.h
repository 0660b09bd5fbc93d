// CSpoolFile: the file a whole print job of command 1 is written to as it arrives: its
// descriptor, its path, the length announced for it, the disk space reserved for it and its
// deletion.
#pragma once

#include <cstdint>
#include <string>

#include "jobs/output/SpoolSpace.h"
#include "platform/system/File.h"
#include "platform/text/WinTypes.h"

class CSpoolFile {
 public:
  CSpoolFile() = default;
  ~CSpoolFile();
  CSpoolFile(const CSpoolFile&) = delete;
  CSpoolFile& operator=(const CSpoolFile&) = delete;

  // Reserves `bound` bytes in `space` for a file in `directory` (empty: the client's own
  // directory), within `limit` for every spool job together. FALSE when they do not fit (`room`
  // says why) or there is no space to reserve in.
  BOOL Reserve(CSpoolSpace* space, const std::string& directory, DWORD bound, std::uint64_t limit,
               CSpoolSpace::Room& room);
  // Creates a new, empty file "qvn" + six characters of mode 0600 in `directory` (empty: the
  // client's own directory), expecting `bound` bytes. FALSE when none could be created.
  BOOL Create(const std::string& directory, DWORD bound);
  // Writes all of the bytes; FALSE on a write error.
  BOOL Write(const BYTE* data, std::size_t length);
  // Once the whole archive is written: reserves the size of its entry, which its print-out
  // extracts. FALSE when that does not fit (`room` says why). An archive whose entry cannot be
  // read reserves nothing: its print-out fails.
  BOOL ReserveEntry(std::uint64_t limit, CSpoolSpace::Room& room);
  void Close();
  // Removes the file and gives its space back. FALSE when it is there and could not be removed;
  // the path is forgotten either way.
  BOOL Delete();
  // Forgets the path without removing the file: it has been handed over with its space.
  CSpoolSpace::Reservation Release();

  BOOL IsOpen() const { return m_file.IsOpen() ? TRUE : FALSE; }
  const std::string& GetPath() const { return m_path; }
  // Bytes written since Create; kept after Close and Delete.
  DWORD GetWritten() const { return m_written; }
  // Bytes the announced length still allows.
  DWORD GetMissing() const { return m_bound - m_written; }
  // Exactly the announced length has been written.
  BOOL IsComplete() const { return m_written == m_bound; }

 private:
  platform::File m_file;
  std::string m_path;
  DWORD m_bound = 0;
  DWORD m_written = 0;
  CSpoolSpace::Reservation m_room;
};
