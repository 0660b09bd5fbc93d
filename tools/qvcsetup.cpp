// qvcsetup: starts the settings entry of the in-process client library, as a system's launcher of
// library entries would: loads LIBRARY (libQVClnt.so) by its absolute path and calls QVCSetupW
// with the rest of the command line ("running" asks a client that runs already to show its
// settings), or QVCSetup with --ansi. Exits 0 when the settings were shown (or the running client
// was asked to show them), 3 with the library's error code when nothing was shown.
#include <cstdio>
#include <filesystem>
#include <string>

#include "channel_library/exports/QVClnt.h"
#include "platform/system/Library.h"
#include "platform/text/TextConv.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool ansi = argc > 1 && std::string(argv[1]) == "--ansi";
  if (ansi) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: qvcsetup [--ansi] LIBRARY [COMMAND LINE...]\n");
    return 1;
  }
  std::error_code ec;
  const std::string path = std::filesystem::absolute(argv[first], ec).string();
  platform::Library library;
  if (!library.Open(path)) {
    std::fprintf(stderr, "qvcsetup: cannot load %s: %s\n", path.c_str(), library.ErrorText().c_str());
    return 2;
  }
  std::string commandLine;
  for (int i = first + 1; i < argc; ++i) commandLine += (i > first + 1 ? " " : "") + std::string(argv[i]);
  if (ansi) {
    const auto setup = library.Function<PFN_QVCSetup>("QVCSetup");
    if (setup == nullptr) return 2;
    setup(nullptr, nullptr, platform::Utf8ToAnsi(commandLine).c_str(), 1);
  } else {
    const auto setup = library.Function<PFN_QVCSetupW>("QVCSetupW");
    if (setup == nullptr) return 2;
    setup(nullptr, nullptr, platform::Utf8ToUtf16(commandLine).c_str(), 1);
  }
  const auto lastError = library.Function<PFN_GetLastErrorDLL>("GetLastErrorDLL");
  const unsigned int error = lastError != nullptr ? lastError() : 0;
  if (error != 0) {
    std::fprintf(stderr, "qvcsetup: nothing was shown (error %u; the library's messages above say why)\n", error);
    return 3;
  }
  return 0;
}
