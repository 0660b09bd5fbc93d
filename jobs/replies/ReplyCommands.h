// CReplyCommands: the protocol engine's handlers of the commands that ask the client something or
// tell its user something: the printer list (2, 14), the printer status (20), the list revision
// (19), the printer properties (17, asynchronous) and the message for the user (3). The printer
// list (on the print-system reads of the engine's context) and the status are read off the
// connections' thread where there are threads for them, so that a print system that is slow to
// answer holds up only the connection that asked.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/replies/MessageBoxThread.h"
#include "jobs/replies/PrinterListReply.h"
#include "jobs/replies/PrinterStatusReads.h"
#include "jobs/replies/PropertyRequestSlot.h"
#include "jobs/protocol/ProtoCommands.h"
#include "platform/text/WinTypes.h"

// What the replies use beyond the printer list, which they read from the engine's context.
struct ReplyEnvironment {
  // The main window, the printer list's property entries, posting and timers.
  PropertyRequestEnv properties;
  // The application's message box without caption; null: the message is confirmed at once.
  MessageBoxFn showMessage;
  // How many of those boxes may be open at once, of one peer and in all.
  std::shared_ptr<CMessageBoxLimit> messageBoxes = std::make_shared<CMessageBoxLimit>();
  // Reads the printer status off the connections' thread; null: read on it.
  std::shared_ptr<CPrinterStatusReads> statusReads;
};

class CReplyCommands : public CProtoCommands {
 public:
  CReplyCommands() = default;
  explicit CReplyCommands(ReplyEnvironment environment);
  // Installs what the property requests and the messages use. Called on the
  // connections' thread before the listeners start.
  void SetReplyEnvironment(ReplyEnvironment environment) { m_env = std::move(environment); }

  void SendPrinterIdList(CProto& proto, BOOL wide) override;
  void CMD_SendPrinterStatus(CProto& proto, int printerID) override;
  void CMD_GetConfChangesNotification(CProto& proto) override;
  void StartPropertyRequest(CProto& proto, int printerID) override;
  BOOL StartMessage(CProto& proto) override;
  void ReceiveMessageText(CProto& proto, const BYTE* data, UINT length) override;
  BOOL IsAnswerPending(const CProto& proto) const override;

 private:
  class State;
  // The printer list as read for one reply.
  struct PrinterListRead {
    std::vector<PrinterListRecord> records;
    std::string current;
  };
  // The connection's reply state, created on first use.
  static State& StateOf(CProto& proto);
  // Ack 1 and the list (command 2 or, wide, 14).
  static void AnswerPrinterIdList(CProto& proto, BOOL wide, const PrinterListRead& list);
  // Ack 1 and the status record, or ack 3 when the status could not be read.
  static void AnswerPrinterStatus(CProto& proto, const CPrinterStatusReads::Status& status);
  // The message finds no place among the boxes open at once: answered and logged, not shown.
  void RefuseMessageBox(CProto& proto, const std::string& peer, const std::string& text);

  ReplyEnvironment m_env;
};
