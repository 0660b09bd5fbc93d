/*
 * Tracks one spool file through its life. Reserve takes disk space, and Create opens a fresh file
 * and adds its path to that reservation. Write counts bytes against the announced bound, and
 * ReserveEntry grows the reservation once the archive is whole. Close only shuts the descriptor;
 * Delete removes the file and gives the space back, while Release hands the space over with the
 * file.
 */
#include "jobs/protocol/SpoolFile.h"

#include <utility>

#include "jobs/output/SpoolZip.h"
#include "platform/system/TempDir.h"

CSpoolFile::~CSpoolFile() { Close(); }

BOOL CSpoolFile::Reserve(CSpoolSpace* space, const std::string& directory, DWORD bound, std::uint64_t limit,
                         CSpoolSpace::Room& room) {
  // Any earlier reservation is dropped first, so a failed Reserve leaves none held.
  m_room.Release();
  if (space == nullptr) return FALSE;
  m_room = space->Reserve(directory.empty() ? platform::GetClientTempPath() : directory, bound, limit, room);
  return m_room ? TRUE : FALSE;
}

BOOL CSpoolFile::Create(const std::string& directory, DWORD bound) {
  Close();
  m_path.clear();
  m_bound = bound;
  m_written = 0;
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // An empty directory goes through CreateTemp; any other gets a unique "qvn" name under it, with
  // a trailing slash added when missing.
  m_file = dir.empty() ? platform::File::CreateTemp("qvn") : platform::File::CreateUnique(dir + "qvn");
  if (!m_file) {
    return FALSE;
  }
  m_path = m_file.Path();
  m_room.AddFile(m_path);
  return TRUE;
}

BOOL CSpoolFile::Write(const BYTE* data, std::size_t length) {
  if (!m_file.WriteAll(data, length)) {
    return FALSE;
  }
  m_written += static_cast<DWORD>(length);
  return TRUE;
}

BOOL CSpoolFile::ReserveEntry(std::uint64_t limit, CSpoolSpace::Room& room) {
  std::uint64_t entrySize = 0;
  // When the entry size cannot be read, the result is still TRUE and the reservation stays as it
  // was.
  if (!ReadSpoolEntrySize(m_path, entrySize)) return TRUE;
  return m_room.Grow(entrySize, limit, room) ? TRUE : FALSE;
}

void CSpoolFile::Close() { m_file.Close(); }

BOOL CSpoolFile::Delete() {
  if (m_path.empty()) {
    m_room.Release();
    return TRUE;
  }
  const BOOL deleted = platform::RemoveFile(m_path) ? TRUE : FALSE;
  m_path.clear();
  m_room.Release();
  return deleted;
}

CSpoolSpace::Reservation CSpoolFile::Release() {
  m_path.clear();
  // Moving m_room out leaves this object holding no reservation, so a later Delete finds an empty
  // path and releases nothing.
  return std::move(m_room);
}
