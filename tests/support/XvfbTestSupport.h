// A private X server for programs that a test runs as processes: Xvfb on a free display, which
// the test's children reach through DISPLAY (and the X platform of the toolkit); the windows on it
// are read with xwininfo. The server ends with the helper, and the environment is restored. The
// leak checker of the instrumented builds is told of what the system libraries under the toolkit
// keep for the life of a process on an X server (support/qt-xcb-lsan.supp).
//
//   qvtest::XvfbDisplay x;
//   ASSERT_TRUE(x.Start(dir)) << x.Output();
//   ... start the program; x.TopLevelWindows("qvnclnt32") ...
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessTestSupport.h"

namespace qvtest {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    for (const auto& [name, value] : m_saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  static bool Available() { return std::filesystem::exists("/usr/bin/Xvfb") && std::filesystem::exists("/usr/bin/xwininfo"); }

  // Starts the server with a screen of `screen` (its output in `dir`) and points DISPLAY at it;
  // false when it did not come up within 20 s.
  bool Start(const std::filesystem::path& dir, const std::string& screen = "1024x768x24") {
    m_output = dir / "xvfb.txt";
    // Without -noreset the server starts anew each time its last client leaves, and drops a client
    // that connects in that moment ("could not connect to display"): the windows' readers come and
    // go while a program starts.
    m_pid = proctest::Spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        m_output.string(), false, true);
    if (m_pid <= 0) return false;
    for (int i = 0; i < 400 && m_display.empty(); ++i) {
      std::ifstream in(m_output);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) m_display = ":" + line;
      if (m_display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m_display.empty()) return false;
    for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY", "LSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("DISPLAY", m_display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("XAUTHORITY");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string suppressions = "suppressions=" + std::string(QV_TEST_SOURCE_DIR) + "/support/qt-xcb-lsan.supp";
    setenv("LSAN_OPTIONS", (lsan != nullptr && *lsan != '\0' ? std::string(lsan) + ":" + suppressions : suppressions).c_str(), 1);
    return true;
  }
  // Ends the server (as a display ends under its programs) and waits for it; DISPLAY still names
  // it.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  const std::string& Display() const { return m_display; }
  std::string Output() const {
    std::ifstream in(m_output);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The window tree of the display as xwininfo writes it, one window a line, indented by depth.
  std::vector<std::string> Tree() const {
    const std::filesystem::path out = m_output.parent_path() / "xwininfo.txt";
    const std::string command = "/usr/bin/xwininfo -display '" + m_display + "' -root -tree > '" + out.string() + "' 2>&1";
    std::vector<std::string> lines;
    if (std::system(command.c_str()) != 0) return lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The window tree as one text, for a failure's message.
  std::string TreeText() const {
    std::string text;
    for (const std::string& line : Tree()) text += line + "\n";
    return text;
  }
  // Waits up to 20 s until a window titled `title` is on the display (`shown`) or is not; true
  // when it came to that.
  bool WaitForTitle(const std::string& title, bool shown = true) const {
    for (int i = 0; i < 200; ++i) {
      if ((TreeText().find("\"" + title + "\"") != std::string::npos) == shown) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The windows directly below the root whose class names `program`, mapped or not.
  int TopLevelWindows(const std::string& program) const {
    int count = 0;
    const std::vector<std::string> tree = Tree();
    const std::size_t depth = TopLevelIndent(tree);
    for (const std::string& line : tree)
      if (Indent(line) == depth && HasClass(line, program)) ++count;
    return count;
  }
  // Whether a window of `program` lies inside a window of `container` (an icon in a tray).
  bool InsideWindowOf(const std::string& program, const std::string& container) const {
    const std::vector<std::string> tree = Tree();
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (!HasClass(tree[i], container)) continue;
      for (std::size_t j = i + 1; j < tree.size() && (tree[j].empty() || Indent(tree[j]) > Indent(tree[i])); ++j)
        if (HasClass(tree[j], program)) return true;
    }
    return false;
  }

 private:
  static std::size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }
  // Whether a window line's class pair ("instance" "class") names `name`.
  static bool HasClass(const std::string& line, const std::string& name) {
    const std::size_t pair = line.find(": (");
    return pair != std::string::npos && line.find("\"" + name + "\"", pair) != std::string::npos;
  }
  // The indentation of the root's children: that of the line after the root's child count.
  static std::size_t TopLevelIndent(const std::vector<std::string>& tree) {
    for (std::size_t i = 0; i + 1 < tree.size(); ++i)
      if (tree[i].find(" child") != std::string::npos) return Indent(tree[i + 1]);
    return std::string::npos;
  }

  pid_t m_pid = -1;
  std::filesystem::path m_output;
  std::string m_display;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace qvtest
