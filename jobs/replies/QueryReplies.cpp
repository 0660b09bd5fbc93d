/*
 * Builds two fixed replies as byte vectors: the 14-byte printer status record, with its size, both
 * status words and an all-ones last field, and a lone four-byte value.
 */
#include "jobs/replies/QueryReplies.h"

#include "jobs/protocol/ProtoDefs.h"

std::vector<BYTE> BuildPrinterStatusRecord(DWORD spoolerStatus, DWORD listStatus) {
  std::vector<BYTE> record(14, 0);
  // Bytes 2 and 3 stay zero because the vector starts zero-filled.
  PutLe16(record.data(), 14);
  PutLe32(record.data() + 4, spoolerStatus);
  PutLe32(record.data() + 8, listStatus);
  PutLe16(record.data() + 12, 0xFFFF);
  return record;
}

std::vector<BYTE> BuildU32Reply(DWORD value) {
  std::vector<BYTE> reply(4, 0);
  PutLe32(reply.data(), value);
  return reply;
}
