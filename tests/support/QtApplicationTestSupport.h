// The toolkit in tests: one application object per test program, on the offscreen platform unless
// the test runs under a display server of its own.
//
//   TEST(Foo, Bar) {
//     qttest::RequireApplication();
//     ... widgets, boxes, the tray ...
//   }
#pragma once

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "app/shell/program/QtApplicationHost.h"

namespace qttest {

// The test program's application object (made on first use, on the calling thread).
inline CQtApplicationHost& RequireApplication() {
  static std::unique_ptr<CQtApplicationHost> host = [] {
    if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return std::make_unique<CQtApplicationHost>("qvtest");
  }();
  return *host;
}

}  // namespace qttest
