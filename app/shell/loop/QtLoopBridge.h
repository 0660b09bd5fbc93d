// CQtLoopBridge: one thread runs the toolkit's event loop and the thread's message loop together.
// The toolkit watches the message loop's descriptor; whenever it is readable, and whenever the
// toolkit is about to wait, the message loop's ready messages are dispatched and, with both queues
// empty, its idle work runs. WM_QUIT ends the toolkit's loops too, nested ones (an open box or
// dialog) included; while a box is open the message loop keeps being served.
#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace platform {
class MessageLoop;
}

class CQtLoopBridge : public QObject {
 public:
  // `loop` is the calling thread's, which also runs the toolkit's application; it outlives the
  // bridge.
  explicit CQtLoopBridge(platform::MessageLoop& loop);
  ~CQtLoopBridge() override;

  // Runs until WM_QUIT; returns its code.
  int Run();

 private:
  void Serve();

  platform::MessageLoop& m_loop;
  QSocketNotifier m_notifier;
  QMetaObject::Connection m_aboutToBlock;
};
