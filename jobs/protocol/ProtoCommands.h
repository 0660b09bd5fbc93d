// CProtoCommands: the handlers of the commands whose work lies beyond the job data path (replies
// and queries, the user message, remote configuration, the spool-file print-out, the gateway's
// login answer). The base answers each of them as a command this client cannot serve: the
// acknowledgement 3 (refused), and the connection ends. A derived class handed to the
// engines in the client's context serves them.
#pragma once

#include <string>

#include "jobs/output/SpoolSpace.h"
#include "platform/text/WinTypes.h"

class CProto;

// Per-connection data a handler keeps on the engine; destroyed with the engine.
class CProtoCommandState {
 public:
  virtual ~CProtoCommandState() = default;
};

class CProtoCommands {
 public:
  virtual ~CProtoCommands() = default;

  // Bytes received in state CREATED: the gateway's answer to the login of a connection-service
  // connection. Exactly the byte 0x01 accepts it (the engine sends Ack0 and waits for the first
  // header); anything else is a refusal that ends the connection and the program. Ignored on any
  // other connection.
  virtual void OnGatewayAnswer(CProto& proto, const BYTE* data, UINT length);

  // Commands 2 (wide FALSE) and 14 (wide TRUE), after the version check: acknowledgement,
  // reply and the next state are the handler's.
  virtual void SendPrinterIdList(CProto& proto, BOOL wide);
  // Command 20.
  virtual void CMD_SendPrinterStatus(CProto& proto, int printerID);
  // Command 19.
  virtual void CMD_GetConfChangesNotification(CProto& proto);
  // Command 17; the engine stays in WAITFORHEADER unless the handler changes it.
  virtual void StartPropertyRequest(CProto& proto, int printerID);
  // Command 3: TRUE when the message reception is set up (the engine then acknowledges with 1
  // and waits for the text in GETDATA); FALSE refuses it.
  virtual BOOL StartMessage(CProto& proto);
  virtual void ReceiveMessageText(CProto& proto, const BYTE* data, UINT length);
  // Commands 240, 241 and 242, after the version check.
  virtual void RemoteConfiguration(CProto& proto, DWORD command);
  // Bytes of the configuration that command 241 brings (state GETDATA).
  virtual void ReceiveConfiguration(CProto& proto, const BYTE* data, UINT length);
  // The transport's periodic check of the connection.
  virtual void OnCheck(CProto& proto);
  // An answer of the connection is still being worked out (a property request, a status read):
  // the peer waits for the client.
  virtual BOOL IsAnswerPending(const CProto& proto) const;
  // Command 1: TRUE when complete spool files can be printed; FALSE refuses the command.
  virtual BOOL CanPrintSpoolFile();
  // Prints the complete spool file of command 1 at the connection's end; the file is handed over
  // with the disk space reserved for it and its extraction (the handler deletes the file and
  // gives the space back, now or once its print-out is done).
  virtual void PrintSpoolFile(CProto& proto, const std::string& path, CSpoolSpace::Reservation room);
  // The engine is being destroyed: stop what still refers to it (timers, threads).
  virtual void OnProtoDestroyed(CProto& proto);
};
