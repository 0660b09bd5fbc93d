// A stand-in for the ICA session library in the plug-in's tests: this process runs inside an ICA
// session (the connect-state query answers with information).
#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int WFQuerySessionInformationW(void*, unsigned, int, char** buffer, unsigned* bytes) {
  *buffer = static_cast<char*>(std::malloc(4));
  std::memset(*buffer, 0, 4);
  *bytes = 4;
  return 1;
}

EXPORT void WFFreeMemory(void* buffer) { std::free(buffer); }
