/*
 * Base handlers for the commands beyond the job data path, each of which turns its command down
 * through the engine: most call RefuseCommand, which answers acknowledgement 3 and ends the
 * connection, while the data-receiving handlers set CMDERR and the queries report nothing pending.
 * Only OnGatewayAnswer does work: on a connection-service socket it either starts the print
 * protocol on the gateway's accepting byte or aborts the gateway session and finishes the engine.
 */
#include "jobs/protocol/ProtoCommands.h"

#include <cstdio>
#include <string>

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/DataComm.h"
#include "jobs/protocol/Proto.h"

void CProtoCommands::OnGatewayAnswer(CProto& proto, const BYTE* data, UINT length) {
  CDataComm* peer = proto.GetPeer();
  // Only a mode-0 socket connection whose peer is in connection-service mode takes the answer; on
  // any other connection the bytes are dropped.
  if (proto.GetMode() != 0 || peer == nullptr || !peer->IsConnSvcMode()) return;
  if (length == 1 && data[0] == GATEWAY_ACK0) {
    LogMessage(LOG_INFO, "Proto", "GetReceivedData: QVConnSvc ACK0 received (Proto 0x%x)", proto.GetId());
    peer->OnGatewayLoginAccepted();
    proto.InitPeerConn();
    return;
  }
  // The abort is passed TRUE only when the answer is the single byte 0.
  peer->AbortConnSvc(length == 1 && data[0] == 0 ? TRUE : FALSE);
  proto.SetFinished();
  proto.SetState(CProto::CMDERR);  // the receive answers 0 and ends the connection
  // The core's line names the gateway and the program's end.
  char id[16];
  // A DWORD id needs at most 8 hex digits, so 16 bytes hold it with its terminator.
  std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(proto.GetId()));
  LogToFileOnly(LOG_ERROR, "Proto", std::string("GetReceivedData: QVConnSvc sent wrong ACK0 (Proto 0x") + id + ")");
}

void CProtoCommands::SendPrinterIdList(CProto& proto, BOOL wide) {
  proto.RefuseCommand(wide ? "CMD_GET_PRINTER_ID_LISTW" : "CMD_GET_PRINTER_ID_LIST");
}

void CProtoCommands::CMD_SendPrinterStatus(CProto& proto, int) {
  proto.RefuseCommand("CMD_GET_PRINTER_STATUS");
}

void CProtoCommands::CMD_GetConfChangesNotification(CProto& proto) {
  proto.RefuseCommand("CMD_GET_CONF_CHANGES_NOTIFY");
}

void CProtoCommands::StartPropertyRequest(CProto& proto, int) {
  proto.RefuseCommand("CMD_GET_PRINTER_PROPS");
}

BOOL CProtoCommands::StartMessage(CProto&) { return FALSE; }

void CProtoCommands::ReceiveMessageText(CProto& proto, const BYTE*, UINT) {
  proto.SetState(CProto::CMDERR);
}

void CProtoCommands::RemoteConfiguration(CProto& proto, DWORD command) {
  proto.RefuseCommand(command == 240   ? "CMD_GET_CONV"
                      : command == 241 ? "CMD_PUT_CONV"
                                       : "CMD_REREADPRINTERCONF");
}

void CProtoCommands::ReceiveConfiguration(CProto& proto, const BYTE*, UINT) { proto.SetState(CProto::CMDERR); }

void CProtoCommands::OnCheck(CProto&) {}

BOOL CProtoCommands::IsAnswerPending(const CProto&) const { return FALSE; }

BOOL CProtoCommands::CanPrintSpoolFile() { return FALSE; }

void CProtoCommands::PrintSpoolFile(CProto&, const std::string&, CSpoolSpace::Reservation) {}

void CProtoCommands::OnProtoDestroyed(CProto&) {}
