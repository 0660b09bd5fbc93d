// The property request of one connection (command 17): starts the request thread and its
// time-out timer, and answers with the entry on completion or with acknowledgement 5 on time-out.
// The completion and the time-out reach the slot through the event registry.
#pragma once

#include <functional>
#include <memory>

#include "jobs/replies/AsyncPropertyRequest.h"
#include "platform/text/WinTypes.h"
#include "platform/loop/WindowMessage.h"

class CEventRegistry;

// The facilities a request uses: the main window that receives the completion and owns the
// time-out timers, the printer list, the window's posting and timer calls, and the registry in
// which the window finds the slot of a request id (null: the slot is not registered).
struct PropertyRequestEnv {
  HWND window = nullptr;
  CEventRegistry* events = nullptr;
  std::shared_ptr<IPrinterPropertySource> source;
  PostMessageFn post;
  std::function<BOOL(HWND, UINT id, UINT milliseconds)> setTimer;
  std::function<void(HWND, UINT id)> killTimer;
};

// The facilities of a window of this thread's message loop: QvPostMessage and its timers.
PropertyRequestEnv PropertyRequestEnvForWindow(HWND window, std::shared_ptr<IPrinterPropertySource> source,
                                               CEventRegistry* events = nullptr);

// The connection side that answers.
class IPropertyReplyTarget {
 public:
  virtual ~IPropertyReplyTarget() = default;
  virtual void SendAck(BYTE ack) = 0;
  virtual int SendToPeer(const BYTE* data, UINT length) = 0;
  // The connection's work is over (it has been closed).
  virtual BOOL IsFinished() const = 0;
  // The id shown in log lines.
  virtual UINT GetLogId() const = 0;
};

// Owned through a shared pointer, so that the registry can hold a weak handle on it.
class CPropertyRequestSlot : public std::enable_shared_from_this<CPropertyRequestSlot> {
 public:
  explicit CPropertyRequestSlot(IPropertyReplyTarget& target) : m_target(target) {}
  // Kills a time-out timer that is still armed; a running thread keeps its request alive and its
  // completion finds no connection.
  ~CPropertyRequestSlot();
  CPropertyRequestSlot(const CPropertyRequestSlot&) = delete;
  CPropertyRequestSlot& operator=(const CPropertyRequestSlot&) = delete;

  // Command 17. `sendProperties` and `timeoutSeconds` are the configuration's "SendProperties"
  // and "PropertyRequestTimeout".
  void StartPropertyRequest(int printerId, DWORD parameter, BOOL sendProperties, UINT timeoutSeconds,
                            const PropertyRequestEnv& env);
  // WM_PROPERTY_REQUEST_DONE with this slot's request id has arrived.
  void OnPropertyRequestDone();
  // The time-out timer with this slot's request id has fired.
  void OnPropertyRequestTimeout();

  // The id of the current request (also its timer's id); 0 when there is none.
  int GetRequestId() const { return m_request ? m_request->GetRequestId() : 0; }
  BOOL IsTimerArmed() const { return m_timerArmed; }

 private:
  void KillTimer();
  // What completion and time-out share: TRUE when this event ends the request and the
  // connection is still there to be answered.
  bool EndRequest(bool completion);

  IPropertyReplyTarget& m_target;
  std::shared_ptr<CAsyncPropertyRequest> m_request;
  BOOL m_timerArmed = FALSE;
  HWND m_window = nullptr;
  std::function<void(HWND, UINT)> m_killTimer;
  CEventRegistry* m_events = nullptr;
};
