// Wire constants of the server print protocol: acknowledgements, commands, job flags, unit sizes.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/text/WinTypes.h"

// First byte the client sends on every connection.
constexpr BYTE ACK0_NORMAL = 0x00;
constexpr BYTE ACK0_MOBILE = 0x80;

// Bytes of the gateway (connection service) around the print protocol: its answer that accepts
// the login, the client's keep-alive probe while the first command header is awaited, and the
// gateway's answer to the probe.
constexpr BYTE GATEWAY_ACK0 = 0x01;
constexpr BYTE GATEWAY_AYT = 0xFB;
constexpr BYTE GATEWAY_AYT_ACK = 0xFA;

// Acknowledgement bytes.
constexpr BYTE ACK_FAILED = 0;
constexpr BYTE ACK_OK = 1;
constexpr BYTE ACK_TEMP_REJECT = 2;
constexpr BYTE ACK_REJECTED = 3;
constexpr BYTE ACK_USER_ABORT = 4;
constexpr BYTE ACK_NO_DATA = 5;

// Command codes.
constexpr DWORD CMD_SEND_DRUCKDATA = 1;
constexpr DWORD CMD_GET_PRINTER_ID_LIST = 2;
constexpr DWORD CMD_SEND_MESSAGE = 3;
constexpr DWORD CMD_SEND_FONT = 4;
constexpr DWORD CMD_QUERY_FONT = 5;
constexpr DWORD CMD_QUERY_SPL_MEM = 6;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPR = 7;
constexpr DWORD CMD_QUERY_PK_SIZE = 8;
constexpr DWORD CMD_QUERY_BAND_WIDTH = 9;
constexpr DWORD CMD_GET_BILLING_ID = 12;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPREX = 13;
constexpr DWORD CMD_GET_PRINTER_ID_LISTW = 14;
constexpr DWORD CMD_START_ENCRYPTION = 16;
constexpr DWORD CMD_GET_PRINTER_PROPS = 17;
constexpr DWORD CMD_SEND_PRINT_DATA_COMPRECONN = 18;
constexpr DWORD CMD_GET_CONF_CHANGES_NOTIFY = 19;
constexpr DWORD CMD_GET_PRINTER_STATUS = 20;
constexpr DWORD CMD_GET_CONV = 240;
constexpr DWORD CMD_PUT_CONV = 241;
constexpr DWORD CMD_REREADPRINTERCONF = 242;

// Job header flags (wFlags).
constexpr WORD JOB_EMF = 0x01;
constexpr WORD JOB_WAIT_PRINTED = 0x02;
constexpr WORD JOB_RENDERER_V3 = 0x10;
constexpr WORD JOB_PS_FILE = 0x20;

// Unit sizes.
constexpr UINT PROTO_HEADER_SIZE = 36;
constexpr UINT PROTO_PRINTERID_SIZE = 20;
// Where the command header's fields begin. Version 1 headers carry OrigLength at Length's place
// and CompLength at Parameter's.
namespace CommandHeaderField {
constexpr UINT PrinterID = 0;
constexpr UINT ProtocolVersion = 20;
constexpr UINT Command = 24;
constexpr UINT Length = 28;
constexpr UINT Parameter = 32;
}  // namespace CommandHeaderField
constexpr UINT PACKET_HEADER_SIZE = 10;
constexpr UINT JOBINFO_V1_MIN_SIZE = 8;
constexpr UINT JOBINFO_V2_MIN_SIZE = 16;
constexpr UINT JOBINFO_V2_USER_OFFSET = 13;

// Sizes announced by a peer above these bounds are refused: no real packet or record comes near.
constexpr DWORD MAX_PACKET_SIZE = 64u * 1024u * 1024u;
constexpr DWORD MAX_EMF_RECORD_SIZE = 64u * 1024u * 1024u;
// A DEVMODE record: the 5-byte record header, dmSize and dmDriverExtra (both u16).
constexpr DWORD MAX_DEVMODE_RECORD_SIZE = 5u + 0xFFFFu + 0xFFFFu;

// EMF print stream record ids.
constexpr BYTE EMF_REC_DATA = 0;
constexpr BYTE EMF_REC_DEVMODE = 2;
constexpr BYTE EMF_REC_FIRST_REFUSED = 128;

// Little-endian reads and writes of the wire integers.
inline WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
         (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
inline void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
