// The message-box thread of command 3: shows the user the server's message and, once the user
// has confirmed it, acknowledges it and ends the connection's work.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jobs/replies/MessageBoxLimit.h"
#include "platform/text/WinTypes.h"

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr int IDOK = 1;

// What a message-box thread may reach of its connection. The connection and the thread share it,
// so either may end first: once the connection has detached, the thread's calls do nothing.
class CMessageBoxLink : public std::enable_shared_from_this<CMessageBoxLink> {
 public:
  using SendAckFn = std::function<void(BYTE)>;
  using FinishedFn = std::function<void()>;
  // Runs a call on the connection's own thread (queued behind its messages).
  using RunOnOwnerFn = std::function<void(std::function<void()>)>;

  // Without `runOnOwner` the calls run on the thread that completes the box.
  CMessageBoxLink(SendAckFn sendAck, FinishedFn markFinished, RunOnOwnerFn runOnOwner = nullptr);

  // The connection is going away; waits for a call that is under way.
  void Detach();
  // Called by the thread when the box has ended: acknowledgement 1 when confirmed, then the
  // connection's work is over. Both happen on the connection's thread when it has one, so the
  // connection's sends (and its encryption) stay on one thread.
  void Complete(bool confirmed);

 private:
  void CompleteHere(bool confirmed);

  std::mutex m_mutex;
  SendAckFn m_sendAck;
  FinishedFn m_markFinished;
  RunOnOwnerFn m_runOnOwner;
};

// Handed to the thread, which owns it.
struct MessageRecord {
  std::string text;
  int type = 0;
  std::shared_ptr<CMessageBoxLink> owner;
  // The box's place among those open at once, given back when the thread has ended.
  std::unique_ptr<CMessageBoxLimit::Place> place;
};

// Shows a text without caption with the given style and returns the answer (IDOK when confirmed).
using MessageBoxFn = std::function<int(const std::string& text, UINT style)>;

// The box style of a message type: warning for 0, error for 1, information for any other.
UINT MessageBoxStyle(int type);

// The thread's routine: shows the box, then completes the record's link.
void MessageBoxThreadProc(std::unique_ptr<MessageRecord> record, const MessageBoxFn& show);

// Runs MessageBoxThreadProc on a new thread. FALSE when no thread could be started.
BOOL StartMessageBoxThread(std::unique_ptr<MessageRecord> record, MessageBoxFn show);
