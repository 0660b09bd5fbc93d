// CReplyCommands: the protocol engine's handlers of the commands that ask the client something or
// tell its user something: the printer list (2, 14), the printer status (20), the list revision
// (19), the printer properties (17, asynchronous) and the message for the user (3).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jobs/replies/MessageBoxThread.h"
#include "jobs/replies/PrinterListReply.h"
#include "jobs/replies/PropertyRequestSlot.h"
#include "jobs/protocol/ProtoCommands.h"
#include "platform/text/WinTypes.h"

// What the replies read from the printer list and the configuration.
class IReplySource {
 public:
  virtual ~IReplySource() = default;
  // The printers in the list's order and the current printer's name (empty when "DefaultState"
  // is off), read under the configuration lock and then the printer-list lock.
  virtual void GetPrinterListRecords(std::vector<PrinterListRecord>& records, std::string& currentPrinterName) = 0;
  // The spooler status and the list's status bits of a printer (-1: the default printer). FALSE
  // when either cannot be read.
  virtual BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) = 0;
  // The printer list's setting revision.
  virtual int GetSettingRevision() = 0;
  // "SendProperties" and "PropertyRequestTimeout" (seconds), read under the configuration lock.
  virtual void GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) = 0;
};

struct ReplyEnvironment {
  IReplySource* source = nullptr;
  // The main window, the printer list's property entries, posting and timers.
  PropertyRequestEnv properties;
  // The application's message box without caption; null: the message is confirmed at once.
  MessageBoxFn showMessage;
};

class CReplyCommands : public CProtoCommands {
 public:
  CReplyCommands() = default;
  explicit CReplyCommands(ReplyEnvironment environment);
  // Installs what the replies use; until then the queries are refused. Called on the
  // connections' thread before the listeners start.
  void SetReplyEnvironment(ReplyEnvironment environment) { m_env = std::move(environment); }

  void SendPrinterIdList(CProto& proto, BOOL wide) override;
  void CMD_SendPrinterStatus(CProto& proto, int printerID) override;
  void CMD_GetConfChangesNotification(CProto& proto) override;
  void StartPropertyRequest(CProto& proto, int printerID) override;
  void OnPropertyRequestDone(CProto& proto) override;
  void OnPropertyRequestTimeout(CProto& proto) override;
  BOOL StartMessage(CProto& proto) override;
  void ReceiveMessageText(CProto& proto, const BYTE* data, UINT length) override;

 private:
  class State;
  // The connection's reply state, created on first use.
  static State& StateOf(CProto& proto);

  ReplyEnvironment m_env;
};
