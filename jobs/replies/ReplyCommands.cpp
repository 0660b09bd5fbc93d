#include "jobs/replies/ReplyCommands.h"

#include <utility>

#include "foundation/log/DebugLog.h"
#include "foundation/log/LogText.h"
#include "jobs/replies/MessageText.h"
#include "jobs/output/PrintSystemReads.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/replies/QueryReplies.h"
#include "platform/loop/MessageLoop.h"
#include "platform/print/SchedulerDeadline.h"

namespace {

constexpr const char* kModule = "Proto";

// The engine as the property request answers through it.
class ProtoReplyTarget : public IPropertyReplyTarget {
 public:
  explicit ProtoReplyTarget(CProto& proto) : m_proto(proto) {}
  void SendAck(BYTE ack) override { m_proto.SendAck(ack); }
  int SendToPeer(const BYTE* data, UINT length) override { return m_proto.SendToPeer(data, length); }
  BOOL IsFinished() const override { return m_proto.IsFinished(); }
  UINT GetLogId() const override { return m_proto.GetId(); }

 private:
  CProto& m_proto;
};

// Queues calls behind the messages of the calling thread's loop; null without a loop.
CMessageBoxLink::RunOnOwnerFn RunOnThisThread() {
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (loop == nullptr) {
    return nullptr;
  }
  return [loop](std::function<void()> call) { loop->PostTask(std::move(call)); };
}

}  // namespace

// Per connection: the property request and the message of command 3. Destroyed with the engine;
// a message-box thread that still runs then finds its link detached.
class CReplyCommands::State : public CProtoCommandState {
 public:
  explicit State(CProto& proto) : target(proto), slot(std::make_shared<CPropertyRequestSlot>(target)) {}
  ~State() override {
    if (link) {
      link->Detach();
    }
  }

  ProtoReplyTarget target;
  // Expires with the connection: a status read that ends later answers no one.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // Shared with nothing; the event registry holds a weak handle on it.
  std::shared_ptr<CPropertyRequestSlot> slot;
  CMessageText message;
  std::shared_ptr<CMessageBoxLink> link;
  // Reads of the print system (the printer list, the status) queued and not answered yet.
  int readsPending = 0;
};

CReplyCommands::CReplyCommands(ReplyEnvironment environment) : m_env(std::move(environment)) {}

CReplyCommands::State& CReplyCommands::StateOf(CProto& proto) {
  auto* state = dynamic_cast<State*>(proto.GetCommandState());
  if (state == nullptr) {
    auto fresh = std::make_unique<State>(proto);
    state = fresh.get();
    proto.SetCommandState(std::move(fresh));
  }
  return *state;
}

void CReplyCommands::SendPrinterIdList(CProto& proto, BOOL wide) {
  IClientPrinters* printers = proto.GetContext().printers;
  if (printers == nullptr) {
    CProtoCommands::SendPrinterIdList(proto, wide);
    return;
  }
  CPrintSystemReads* reads = proto.GetContext().printSystemReads;
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (reads != nullptr && loop != nullptr) {
    // The current printer may be the print system's default printer, which may be slow to come:
    // the list is read elsewhere and answered through this thread's loop, unless the connection
    // has gone by then.
    State& state = StateOf(proto);
    std::weak_ptr<void> alive = state.alive;
    const BOOL queued = reads->Queue(
        [printers, alive, &proto, &state, wide](bool) -> std::function<void()> {
          // In a read that waited past its deadline every call to the print system fails at
          // once: the list is answered without the print system's default printer.
          auto list = std::make_shared<PrinterListRead>();
          printers->GetPrinterListRecords(list->records, list->current);
          return [alive, &proto, &state, wide, list] {
            if (alive.expired()) return;
            --state.readsPending;
            if (!proto.IsFinished()) AnswerPrinterIdList(proto, wide, *list);
          };
        },
        [loop](std::function<void()> task) { loop->PostTask(std::move(task)); });
    if (queued) {
      ++state.readsPending;
      return;
    }
  }
  PrinterListRead list;
  printers->GetPrinterListRecords(list.records, list.current);
  AnswerPrinterIdList(proto, wide, list);
}

void CReplyCommands::AnswerPrinterIdList(CProto& proto, BOOL wide, const PrinterListRead& list) {
  const std::vector<BYTE> reply = BuildPrinterIdList(list.records, list.current, wide);
  proto.SendAck(ACK_OK);
  proto.SendToPeer(reply.data(), static_cast<UINT>(reply.size()));
  LogMessage(LOG_INFO, kModule,
             wide ? "WaitHeader: Command:CMD_GET_PRINTER_ID_LISTW  accepted (Proto 0x%x)"
                  : "WaitHeader: Command:CMD_GET_PRINTER_ID_LIST  accepted (Proto 0x%x)",
             proto.GetId());
  proto.SetState(CProto::GOTDATA);
}

void CReplyCommands::CMD_SendPrinterStatus(CProto& proto, int printerID) {
  LogMessage(LOG_INFO, kModule, "CMD_SendPrinterStatus(%i) (Proto 0x%x)", printerID, proto.GetId());
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (m_env.statusReads && loop != nullptr) {
    // The print system may be slow to answer: the read runs elsewhere and the answer comes back
    // through this thread's loop, unless the connection has gone by then.
    State& state = StateOf(proto);
    std::weak_ptr<void> alive = state.alive;
    const BOOL queued = m_env.statusReads->Read(
        printerID, [loop](std::function<void()> task) { loop->PostTask(std::move(task)); },
        [alive, &proto, &state](CPrinterStatusReads::Status status) {
          if (alive.expired()) return;
          --state.readsPending;
          if (!proto.IsFinished()) AnswerPrinterStatus(proto, status);
        });
    if (queued) {
      ++state.readsPending;
      return;
    }
  }
  CPrinterStatusReads::Status status;
  IClientPrinters* printers = proto.GetContext().printers;
  // The status is one request to the print system, however many calls it takes.
  const platform::SchedulerDeadline deadline;
  status.read = printers != nullptr && printers->GetPrinterStatus(printerID, status.spooler, status.list);
  AnswerPrinterStatus(proto, status);
}

void CReplyCommands::AnswerPrinterStatus(CProto& proto, const CPrinterStatusReads::Status& status) {
  if (!status.read) {
    LogMessage(LOG_INFO, kModule, "Failed to read printer status. (Proto 0x%x)", proto.GetId());
    proto.SendAck(ACK_REJECTED);
    return;
  }
  const std::vector<BYTE> record = BuildPrinterStatusRecord(status.spooler, status.list);
  proto.SendAck(ACK_OK);
  proto.SendToPeer(record.data(), static_cast<UINT>(record.size()));
}

void CReplyCommands::CMD_GetConfChangesNotification(CProto& proto) {
  IClientPrinters* printers = proto.GetContext().printers;
  if (printers == nullptr) {
    CProtoCommands::CMD_GetConfChangesNotification(proto);
    return;
  }
  proto.SendAck(ACK_OK);
  LogMessage(LOG_INFO, kModule, "CMD_GetConfChangesNotification -> Reading printer revision... (Proto 0x%x)",
             proto.GetId());
  const int revision = printers->GetSettingRevision();
  LogMessage(LOG_INFO, kModule, "CMD_GetConfChangesNotification -> Sending printer revision '%d' ... (Proto 0x%x)",
             revision, proto.GetId());
  const std::vector<BYTE> value = BuildU32Reply(static_cast<DWORD>(revision));
  proto.SendToPeer(value.data(), static_cast<UINT>(value.size()));
}

void CReplyCommands::StartPropertyRequest(CProto& proto, int printerID) {
  BOOL sendProperties = FALSE;
  UINT timeout = 120;
  if (IClientPrinters* printers = proto.GetContext().printers) {
    printers->GetPropertySettings(sendProperties, timeout);
  }
  StateOf(proto).slot->StartPropertyRequest(printerID, proto.GetParameter(), sendProperties, timeout,
                                           m_env.properties);
}

BOOL CReplyCommands::IsAnswerPending(const CProto& proto) const {
  const auto* state = dynamic_cast<const State*>(proto.GetCommandState());
  return state != nullptr && (state->readsPending > 0 || state->slot->IsTimerArmed()) ? TRUE : FALSE;
}

BOOL CReplyCommands::StartMessage(CProto& proto) {
  return StateOf(proto).message.Begin(proto.GetLength(), static_cast<int>(proto.GetParameter()));
}

void CReplyCommands::ReceiveMessageText(CProto& proto, const BYTE* data, UINT length) {
  State& state = StateOf(proto);
  state.message.Receive(data, length);
  if (!state.message.IsComplete()) {
    return;
  }
  auto record = std::make_unique<MessageRecord>();
  record->type = state.message.GetType();
  record->text = state.message.TakeText();
  const std::string peer = proto.GetPeerAddress();
  if (m_env.messageBoxes) {
    record->place = m_env.messageBoxes->Take(peer);
    if (!record->place) {
      RefuseMessageBox(proto, peer, record->text);
      return;
    }
  }
  state.link = std::make_shared<CMessageBoxLink>(
      [&proto](BYTE ack) { proto.SendAck(ack); },
      [&proto] {
        proto.WaitForUser() = FALSE;
        proto.SetFinished();
      },
      RunOnThisThread());
  record->owner = state.link;
  proto.WaitForUser() = TRUE;
  proto.SetState(CProto::GOTDATA);
  if (!StartMessageBoxThread(std::move(record), m_env.showMessage)) {
    proto.WaitForUser() = FALSE;
    proto.SetFinished();
  }
}

void CReplyCommands::RefuseMessageBox(CProto& proto, const std::string& peer, const std::string& text) {
  // Answered as a box that is not shown is answered (confirmed), and logged.
  constexpr std::size_t kLoggedText = 200;
  std::string shown = EscapeForLog(text.substr(0, kLoggedText));
  if (text.size() > kLoggedText) shown += "...";
  LogMessage(LOG_WARNING, kModule,
             "Message from %s not shown: %lu of its message boxes and %lu in all are open (at most %lu and %lu): "
             "\"%s\" (Proto 0x%x)",
             peer.empty() ? "the channel" : peer.c_str(),
             static_cast<unsigned long>(m_env.messageBoxes->OpenCount(peer)),
             static_cast<unsigned long>(m_env.messageBoxes->OpenCount()),
             static_cast<unsigned long>(m_env.messageBoxes->PerPeer()),
             static_cast<unsigned long>(m_env.messageBoxes->InAll()), shown.c_str(), proto.GetId());
  proto.SetState(CProto::GOTDATA);
  proto.SendAck(ACK_OK);
  proto.SetFinished();
}
