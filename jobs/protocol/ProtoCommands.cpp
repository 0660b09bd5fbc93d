#include "jobs/protocol/ProtoCommands.h"

#include "jobs/protocol/Proto.h"

void CProtoCommands::OnGatewayAnswer(CProto&, const BYTE*, UINT) {}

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

BOOL CProtoCommands::CanPrintSpoolFile() { return FALSE; }

void CProtoCommands::PrintSpoolFile(CProto&, const std::string&) {}

void CProtoCommands::OnProtoDestroyed(CProto&) {}
