// A stand-in for an outer session's channel library in the plug-in's tests. Writes are appended
// to the file named by QV_FAKE_CHANNEL_LOG; each write is answered on the next read with "ack:"
// and the bytes written. Session information: class 16 gives the protocol type 1 in 2 or 4
// bytes (FAKE_PROTOCOL_BYTES), class 0 the console's type 0, any other class N bytes of 'i', N
// from QV_FAKE_INFO_SIZE (else 5). Compile definitions change the version, make the open fail or
// leave the query out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef FAKE_VERSION
#define FAKE_VERSION 0x3004
#endif
#ifndef FAKE_PROTOCOL_BYTES
#define FAKE_PROTOCOL_BYTES 2
#endif

namespace {
std::string g_pending;
unsigned g_lastError = 0;
#ifndef FAKE_OPEN_FAILS
int g_channel = 42;
#endif

void Record(const std::string& line) {
  if (const char* path = std::getenv("QV_FAKE_CHANNEL_LOG")) {
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}
}  // namespace

EXPORT int GetDllVersion() { return FAKE_VERSION; }
EXPORT unsigned GetLastErrorDLL() { return g_lastError; }

EXPORT int VirtualChannelOpen(void** channel, void*, const char* user, const char* name, unsigned) {
#ifdef FAKE_OPEN_FAILS
  g_lastError = 1065;
  return 0;
#else
  Record(std::string("open ") + name + " " + (user != nullptr && *user != '\0' ? "user" : "nouser"));
  *channel = &g_channel;
  return 1;
#endif
}

EXPORT int VirtualChannelClose(void** channel) {
  Record("close");
  *channel = nullptr;
  return 1;
}

EXPORT int VirtualChannelWrite(void*, const char* data, unsigned length, unsigned* written) {
  Record("write " + std::string(data, length));
  g_pending += "ack:" + std::string(data, length);
  *written = length;
  return 1;
}

EXPORT int VirtualChannelRead(void*, int timeout, char* buffer, unsigned size, unsigned* read) {
  if (g_pending.empty()) {
    g_lastError = 996;
    return 0;
  }
  const std::size_t n = g_pending.size() < size ? g_pending.size() : size;
  g_pending.copy(buffer, n);
  g_pending.erase(0, n);
  *read = static_cast<unsigned>(n);
  Record("read timeout " + std::to_string(timeout));
  return 1;
}

#ifndef FAKE_NO_QUERY
EXPORT int VirtualChannelQuerySessionInformation(void*, unsigned, int informationClass, char** buffer,
                                                 unsigned* bytes) {
  std::size_t size = 5;
  if (const char* wanted = std::getenv("QV_FAKE_INFO_SIZE")) size = std::strtoul(wanted, nullptr, 10);
  if (informationClass == 16 || informationClass == 0) size = FAKE_PROTOCOL_BYTES;
  char* data = static_cast<char*>(std::malloc(size + 1));
  std::memset(data, 'i', size);
  if (informationClass == 16 || informationClass == 0) {
    std::memset(data, 0, size);
    data[0] = informationClass == 16 ? 1 : 0;
  }
  *buffer = data;
  *bytes = static_cast<unsigned>(size);
  return 1;
}

EXPORT void VirtualChannelFreeMemory(void* buffer) { std::free(buffer); }
#endif
