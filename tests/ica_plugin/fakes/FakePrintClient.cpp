// A stand-in for libQVClnt.so in the plug-in's tests: every connection answers what it was given,
// prefixed with "echo:", and every call is appended as a line to the file named by
// QV_FAKE_CLIENT_LOG. The connection calls of the multi-session set each take the milliseconds
// named by QV_FAKE_CLIENT_DELAY_MS (none when unset). Compile definitions leave entry points out or make the start fail.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards g_replies and g_next, since the connection calls may come from several threads; Record,
// InitializeDLL and CloseDLL run without it.
std::mutex g_lock;
// Unread echo bytes per connection id: id 0 belongs to the one-connection calls (OpenDLL, SendDLL,
// ReceiveDLL), ids from 100 upward to the multi-session calls.
std::map<std::uintptr_t, std::string> g_replies;
// The first OpenDLLEx hands out 100, the next 101, and so on.
[[maybe_unused]] std::uintptr_t g_next = 100;
unsigned g_lastError = 0;

// Opens the file in append mode and closes it again for each line; without QV_FAKE_CLIENT_LOG
// nothing is recorded.
void Record(const std::string& line) {
  if (const char* path = std::getenv("QV_FAKE_CLIENT_LOG")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

// With the variable set to "20", each call sleeps 20 ms, so an open, send, one receive and close
// take at least 80 ms.
[[maybe_unused]] void Delay() {
  if (const char* ms = std::getenv("QV_FAKE_CLIENT_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// Hands out at most `size` bytes and removes them, so a long reply comes out over several calls:
// 12 queued with size 5 gives 5, 5, then 2. An unknown id gets an empty queue and yields 0.
int Take(std::uintptr_t id, char* buffer, unsigned size, unsigned* received) {
  std::string& queued = g_replies[id];
  const std::size_t n = queued.size() < size ? queued.size() : size;
  queued.copy(buffer, n);
  queued.erase(0, n);
  *received = static_cast<unsigned>(n);
  return static_cast<int>(n);
}

}  // namespace

EXPORT int InitializeDLL(unsigned mode) {
  Record("InitializeDLL " + std::to_string(mode));
#if defined(FAKE_INIT_FAILS_CODE)
  g_lastError = 1450;
  return 0;
#elif defined(FAKE_INIT_FAILS_ZERO)
  g_lastError = 0;
  return 0;
#else
  return 1;
#endif
}

#if !defined(FAKE_NO_FINALIZE)
EXPORT int FinalizeDLL() {
  Record("FinalizeDLL");
  return 1;
}
#endif

EXPORT int OpenDLL() {
  std::lock_guard<std::mutex> guard(g_lock);
  Record("OpenDLL");
  // Any replies left unread from the last connection are dropped.
  g_replies[0].clear();
  return 0;
}

EXPORT int SendDLL(int length, const char* data) {
  std::lock_guard<std::mutex> guard(g_lock);
  Record("SendDLL " + std::to_string(length));
  g_replies[0] += "echo:" + std::string(data, static_cast<std::size_t>(length));
  return 0;
}

EXPORT int ReceiveDLL(char* buffer, int size, unsigned* received) {
  std::lock_guard<std::mutex> guard(g_lock);
  Take(0, buffer, static_cast<unsigned>(size), received);
  return 0;
}

EXPORT int CloseDLL() {
  Record("CloseDLL");
  return 0;
}

#if !defined(FAKE_NO_EX)
#if !defined(FAKE_NO_OPENEX)
EXPORT int OpenDLLEx(std::uintptr_t* id) {
  // The delay comes before the lock, so a sleeping call does not hold back other connections.
  Delay();
  std::lock_guard<std::mutex> guard(g_lock);
  *id = g_next++;
  Record("OpenDLLEx " + std::to_string(*id));
  return 1;
}
#endif

EXPORT int SendDLLEx(std::uintptr_t id, const char* data, unsigned length) {
  Delay();
  std::lock_guard<std::mutex> guard(g_lock);
  Record("SendDLLEx " + std::to_string(id) + " " + std::to_string(length));
  // Only unknown ids below 100 are refused with 87; an unknown id of 100 or more gets a new queue.
  if (g_replies.count(id) == 0 && id < 100) {
    g_lastError = 87;
    return 0;
  }
  g_replies[id] += "echo:" + std::string(data, length);
  return 1;
}

EXPORT int ReceiveDLLEx(std::uintptr_t id, char* buffer, unsigned size, unsigned* received) {
  Delay();
  std::lock_guard<std::mutex> guard(g_lock);
  Take(id, buffer, size, received);
  return 1;
}

EXPORT int CloseDLLEx(std::uintptr_t id) {
  Delay();
  std::lock_guard<std::mutex> guard(g_lock);
  Record("CloseDLLEx " + std::to_string(id));
  // Unread replies of the closed connection are dropped.
  g_replies.erase(id);
  return 1;
}
#endif

EXPORT unsigned GetLastErrorDLL() { return g_lastError; }
