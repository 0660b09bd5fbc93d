// Qt in tests: one QApplication for the test program, offscreen unless QV_UI_PLATFORM names
// another platform (the screenshot runs use "xcb" under Xvfb), and lookups of the dialogs'
// controls by their dialog numbers.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>

#include "platform/loop/MessageLoop.h"

namespace qttest {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* platform = std::getenv("QV_UI_PLATFORM");
    setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_app_ui";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete m_app;
    m_app = nullptr;
  }

 private:
  QApplication* m_app = nullptr;
};

// The control named `id` (its dialog number) below `root`; fails the test when there is none.
template <typename T>
T* Control(QWidget* root, const char* id) {
  T* control = root->findChild<T*>(id);
  EXPECT_NE(control, nullptr) << "no control " << id;
  return control;
}

// The widget of class T named `id` below `root`, for classes without the toolkit's meta-object
// (the settings sheet's pages, found also while their tab is not shown); fails the test when there
// is none.
template <typename T>
T* Child(QWidget* root, const char* id) {
  for (QWidget* widget : root->findChildren<QWidget*>(id)) {
    if (T* found = dynamic_cast<T*>(widget); found != nullptr) return found;
  }
  ADD_FAILURE() << "no " << id;
  return nullptr;
}

// A visible top-level widget of type T, named `name` when one is given, or null; on the toolkit's
// thread.
template <typename T = QWidget>
T* VisibleTopLevel(const char* name = nullptr) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    T* found = dynamic_cast<T*>(widget);
    if (found != nullptr && widget->isVisible() && (name == nullptr || widget->objectName() == name)) return found;
  }
  return nullptr;
}

// Runs what is queued: the platform loop's messages, then Qt's events.
inline void Pump() {
  for (int i = 0; i < 3; ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    QCoreApplication::processEvents();
  }
}

}  // namespace qttest
