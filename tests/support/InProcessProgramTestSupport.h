// Runs a client program (the service program's settings modes, the desktop program) in the test's
// own process, as its main runs it, on the offscreen toolkit: its start-up, then its loop served
// step by step while the test drives the settings sheet.
//
//   qvtest::InProcessProgram program;
//   ASSERT_TRUE(program.Start(std::make_unique<CQvnclntApp>(), "qvn32svc", {"/config"}));
//   CParameterProps* sheet = qvtest::InProcessProgram::Sheet();
//   sheet->OnOK();
//   ASSERT_TRUE(program.ServeUntilQuit());
//   EXPECT_EQ(program.End(), 0);
#pragma once

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service/QvnclntApp.h"
#include "app/shell/program/QtProgramShell.h"
#include "app/ui/sheet/ParameterProps.h"
#include "platform/loop/MessageLoop.h"

namespace qvtest {

class InProcessProgram {
 public:
  InProcessProgram() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  ~InProcessProgram() {
    if (m_app) m_app->ExitInstance();
  }

  // Starts `app` as the program `name` with `switches`, with the toolkit's shell or the one
  // `factory` makes; false when its start-up ended it.
  bool Start(std::unique_ptr<CQvnclntApp> app, const std::string& name, const std::vector<std::string>& switches,
             ProgramShellFactory factory = {}) {
    m_arguments = {name};
    m_arguments.insert(m_arguments.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (std::string& argument : m_arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    m_app = std::move(app);
    if (!factory) factory = [name](CQuorWnd& window) { return CreateQtProgramShell(window, name); };
    m_app->SetShellFactory(std::move(factory));
    const BOOL started = m_app->InitInstance(static_cast<int>(m_arguments.size()), argv.data());
    Serve();
    return started != FALSE;
  }
  CQvnclntApp& App() { return *m_app; }

  // The program's loop and the toolkit's events, served once.
  static void Serve() {
    for (int i = 0; i < 3; ++i) {
      platform::MessageLoop::ForCurrentThread().PumpPending();
      QCoreApplication::processEvents();
    }
  }
  static bool QuitRequested() { return platform::MessageLoop::ForCurrentThread().QuitRequested() != FALSE; }
  // Serves the program until it ends (WM_QUIT) or 20 s pass; true when it ended.
  static bool ServeUntilQuit() {
    for (int i = 0; i < 400 && !QuitRequested(); ++i) {
      Serve();
      if (!QuitRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return QuitRequested();
  }
  // The program's shut-down; its exit code.
  int End() {
    const int code = m_app->ExitInstance();
    m_app.reset();
    // As the program's loop leaves its quit behind when it ends: the next program starts afresh.
    platform::MessageLoop::ForCurrentThread().ResetQuit();
    return code;
  }

  // The settings sheet on the screen, or null.
  static CParameterProps* Sheet() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* sheet = dynamic_cast<CParameterProps*>(widget); sheet != nullptr && sheet->isVisible()) return sheet;
    }
    return nullptr;
  }

 private:
  std::vector<std::string> m_arguments;
  std::unique_ptr<CQvnclntApp> m_app;
};

}  // namespace qvtest
