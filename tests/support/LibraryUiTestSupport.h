// The in-process library started in a test program (CChannelLibrary), with its toolkit on the
// library thread: whether a connection of it still answers, and its visible windows by name.
//
//   CChannelLibrary lib;
//   ASSERT_TRUE(lib.Initialize(1));
//   EXPECT_TRUE(libtest::Answers(lib));
#pragma once

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <string>
#include <thread>

#include "channel_library/host/ChannelLibrary.h"
#include "support/ServiceTestSupport.h"

namespace libtest {

// A new connection of `lib` answers a query: its first byte, then acknowledgement 1 for the packet
// size (within 20 s).
inline bool Answers(CChannelLibrary& lib) {
  std::uintptr_t id = 0;
  if (!lib.OpenEx(&id)) return false;
  const std::string header = qvtest::CommandHeader("-1", 8, 0, 0);
  if (!lib.SendEx(id, reinterpret_cast<const BYTE*>(header.data()), static_cast<UINT>(header.size()))) return false;
  std::string got;
  for (int i = 0; i < 4000 && got.size() < 2; ++i) {
    BYTE buffer[64];
    UINT received = 0;
    if (lib.ReceiveEx(id, buffer, sizeof buffer, &received)) got.append(reinterpret_cast<char*>(buffer), received);
    if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lib.CloseEx(id);
  return got.size() >= 2 && got.substr(0, 2) == std::string("\x00\x01", 2);
}

// The visible top-level widgets named `name`; on the toolkit's thread.
inline int CountTopLevel(const char* name) {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == name && widget->isVisible()) ++count;
  return count;
}

// A visible top-level widget named `name`, or null; on the toolkit's thread.
inline QWidget* TopLevel(const char* name) {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == name && widget->isVisible()) return widget;
  return nullptr;
}

}  // namespace libtest
