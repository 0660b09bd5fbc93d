/*
 * Builds little-endian reply bodies.
 */
#include "jobs/QueryReplies.h"

#include "jobs/WireBytes.h"

std::vector<BYTE> BuildPrinterStatusRecord(DWORD spoolerStatus, DWORD listStatus) {
  // The 14-byte record starts with its own length, bytes 2 and 3 stay zero, and the last two bytes
  // hold 0xFFFF.
  std::vector<BYTE> record(14, 0);
  PutU16(record.data(), 14);
  PutU32(record.data() + 4, spoolerStatus);
  PutU32(record.data() + 8, listStatus);
  PutU16(record.data() + 12, 0xFFFF);
  return record;
}

std::vector<BYTE> BuildU32Reply(DWORD value) {
  std::vector<BYTE> reply(4, 0);
  PutU32(reply.data(), value);
  return reply;
}
