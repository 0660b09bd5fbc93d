// The exported functions of libQVClnt.so: thin entries into the library object.
#include <cstdint>
#include <string>

#include "channel_library/exports/QVClnt.h"
#include "channel_library/host/ChannelLibrary.h"
#include "foundation/log/DebugLog.h"

#define QVCLNT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library object for the process's life. At the process's end it is destroyed (which stops a
// library thread that the host left running), unless the end comes from the library thread
// itself: nothing can be waited for there, and a host's thread may be waiting for that thread
// inside the object, so it is left as it is.
class LibraryOwner {
 public:
  ~LibraryOwner() {
    if (!m_library->IsLibraryThread()) {
      delete m_library;
      return;
    }
    LogMessage(LOG_ERROR, "QvnclntApp",
               "The process ends from inside the library thread (the toolkit ends it so when its display has "
               "ended): jobs cut off are cancelled at the next start");
  }
  CChannelLibrary& Library() { return *m_library; }

 private:
  CChannelLibrary* m_library = new CChannelLibrary;
};

CChannelLibrary& TheLibrary() {
  static LibraryOwner owner;
  return owner.Library();
}

const BYTE* Bytes(const char* data) { return reinterpret_cast<const BYTE*>(data); }
BYTE* Bytes(char* data) { return reinterpret_cast<BYTE*>(data); }

}  // namespace

QVCLNT_EXPORT int InitializeDLL(unsigned int mode) { return TheLibrary().Initialize(mode); }

QVCLNT_EXPORT int FinalizeDLL() { return TheLibrary().Finalize(); }

QVCLNT_EXPORT int OpenDLLEx(std::uintptr_t* id) { return TheLibrary().OpenEx(id); }

QVCLNT_EXPORT int SendDLLEx(std::uintptr_t id, const char* data, unsigned int length) {
  return TheLibrary().SendEx(id, Bytes(data), length);
}

QVCLNT_EXPORT int ReceiveDLLEx(std::uintptr_t id, char* buffer, unsigned int size, unsigned int* received) {
  return TheLibrary().ReceiveEx(id, Bytes(buffer), size, received);
}

QVCLNT_EXPORT int CloseDLLEx(std::uintptr_t id) { return TheLibrary().CloseEx(id); }

QVCLNT_EXPORT int OpenDLL() { return TheLibrary().Open(); }

QVCLNT_EXPORT int SendDLL(int length, const char* data) { return TheLibrary().Send(length, Bytes(data)); }

QVCLNT_EXPORT int ReceiveDLL(char* buffer, int size, unsigned int* received) {
  return TheLibrary().Receive(Bytes(buffer), size, received);
}

QVCLNT_EXPORT int CloseDLL() { return TheLibrary().Close(); }

QVCLNT_EXPORT int GetVersionDLL(int* version) {
  if (version == nullptr) return -1;
  *version = QVCLNT_INTERFACE_VERSION;
  return 0;
}

QVCLNT_EXPORT int CleanDLL() { return 0; }

QVCLNT_EXPORT int FilterMsgDLL() { return 0; }

QVCLNT_EXPORT void QVCSetupW(void*, void*, const char16_t* commandLine, int) {
  TheLibrary().Setup(commandLine != nullptr ? std::u16string(commandLine) : std::u16string());
}

QVCLNT_EXPORT void QVCSetup(void*, void*, const char* commandLine, int) { TheLibrary().Setup(commandLine); }

QVCLNT_EXPORT unsigned int GetLastErrorDLL() { return GetChannelLastError(); }

QVCLNT_EXPORT int GetReplyEventDLL() { return TheLibrary().GetReplyEvent(); }
