/*
 * Little-endian writers that append at the file's current position, plus a length patch that goes
 * back to the start of the entry.
 */
#include "printers/properties/EntryWriter.h"

#include <string>

void WriteLe32(CAdvMemFile& file, DWORD value) {
  // Lowest byte first: 0x12345678 is written as 78 56 34 12.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 24)};
  file.Write(bytes, 4);
}

void WriteUtf16(CAdvMemFile& file, std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

void PatchEntryLength(CAdvMemFile& file) {
  // The length leaves out the 4-byte prefix itself: for a 40-byte file, 36 is written.
  const DWORD length = static_cast<DWORD>(file.GetLength() - 4);
  file.SeekToBegin();
  WriteLe32(file, length);
  file.Seek(0, CAdvMemFile::end);
}
