// A message target that the client's other processes of the same user can post to, standing in
// for a hidden window of a known class: one UNIX datagram socket per target in a per-user runtime
// folder (root: /run/quorvane; others: $XDG_RUNTIME_DIR/quorvane, without it /tmp/quorvane-<uid>;
// $QV_RUNTIME_DIR replaces any of them), in a sub-folder per class. Messages are received on the
// message loop of the thread that created the target; each carries its sender's credentials, and
// only the same user or root is heard.
//
// A target may also carry a title, as a window has one: other processes of the same user find it
// by that title (FindTitle) and post to it (PostToTitle), and may ask for a class too, so that
// targets of different classes with the same title are told apart. Titles live in the sub-folder
// "titles", one folder per title (named by its bytes in hex) with a link per process to its socket,
// whose folder names its class.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/text/WinTypes.h"

namespace platform {

class ProcessNotifier {
 public:
  // A message from a process that may be heard.
  using Handler = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;
  // A message refused: its sender's user ID.
  using Refused = std::function<void(unsigned uid)>;

  ProcessNotifier() = default;
  ~ProcessNotifier() { Close(); }
  ProcessNotifier(const ProcessNotifier&) = delete;
  ProcessNotifier& operator=(const ProcessNotifier&) = delete;

  // Creates this process's target of the class. False (Error() says why) when the folder or the
  // socket cannot be made.
  bool Create(const std::string& className, Handler handler, Refused refused = {});
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // Posts to every target of the class but this one; targets of ended processes are removed.
  // The number of targets reached.
  int Broadcast(UINT message, WPARAM wParam, LPARAM lParam);
  // Gives the open target `title` (at most 120 bytes), replacing the one it had; an empty title
  // takes it away. False (Error() says why) when it cannot be registered.
  bool SetTitle(const std::string& title);

  // Whether a target of another process of this user with `title`, and of `className` unless that
  // is empty, takes messages. Never waits.
  static bool FindTitle(const std::string& title, const std::string& className = {});
  // Posts to one target of another process of this user with `title`, and of `className` unless
  // that is empty, without waiting for it; entries of ended processes are removed. False when none
  // took the message.
  static bool PostToTitle(const std::string& title, const std::string& className, UINT message, WPARAM wParam,
                          LPARAM lParam);
  const std::string& Error() const { return m_error; }
  // The system error number of the last failed Create (0: none).
  int ErrorNumber() const { return m_errno; }
  const std::string& Path() const { return m_path; }

  static std::string RuntimeFolder();

 private:
  void Receive();
  void RemoveTitle();

  int m_fd = -1;
  std::uint64_t m_watch = 0;
  std::string m_folder;
  std::string m_path;
  std::string m_titleLink;
  Handler m_handler;
  Refused m_refused;
  std::string m_error;
  int m_errno = 0;
};

}  // namespace platform
