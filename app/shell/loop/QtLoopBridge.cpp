#include "app/shell/loop/QtLoopBridge.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include "platform/loop/MessageLoop.h"

CQtLoopBridge::CQtLoopBridge(platform::MessageLoop& loop)
    : m_loop(loop), m_notifier(static_cast<qintptr>(loop.Descriptor()), QSocketNotifier::Read) {
  connect(&m_notifier, &QSocketNotifier::activated, this, [this] { Serve(); });
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread()))
    m_aboutToBlock = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { Serve(); });
}

CQtLoopBridge::~CQtLoopBridge() { disconnect(m_aboutToBlock); }

void CQtLoopBridge::Serve() {
  if (m_loop.QuitRequested() || !m_loop.PumpPending()) {
    // WM_QUIT: every loop of the toolkit on this thread ends, an open box's too.
    QCoreApplication::exit(m_loop.QuitCode());
    return;
  }
  // Idle work only when both queues are empty: the toolkit is about to wait, and so would we.
  while (!m_loop.HasPending() && m_loop.RunIdle()) {
  }
  if (m_loop.QuitRequested()) {
    QCoreApplication::exit(m_loop.QuitCode());
    return;
  }
  // Messages posted on this thread (by the handlers or the idle work) do not wake the descriptor.
  if (m_loop.HasPending())
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread()))
      dispatcher->wakeUp();
}

int CQtLoopBridge::Run() {
  // A WM_QUIT taken before the toolkit's loop runs ends it at its first pass.
  if (m_loop.QuitRequested()) {
    const int code = m_loop.QuitCode();
    m_loop.ResetQuit();
    return code;
  }
  QCoreApplication::exec();
  const int code = m_loop.QuitCode();
  m_loop.ResetQuit();
  return code;
}
