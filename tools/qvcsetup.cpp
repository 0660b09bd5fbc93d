// qvcsetup: starts the settings entry of the in-process client library, as a system's launcher of
// library entries would: loads LIBRARY (libQVClnt.so) by its absolute path and calls QVCSetupW
// with the rest of the command line ("running" asks a client that runs already to show its
// settings), or QVCSetup with --ansi. Exits 0 when the settings were shown (or the running client
// was asked to show them), 1 on a usage fault, 2 when the library cannot be loaded or has no
// settings entry, 3 with the library's error code and its meaning when nothing was shown.
#include <cstdio>
#include <filesystem>
#include <string>

#include "channel_library/exports/QVClnt.h"
#include "platform/system/Library.h"
#include "platform/text/WinTypes.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kUsage = "usage: qvcsetup [--ansi] LIBRARY [running]\n"
                               "       qvcsetup --help\n";

// What an error code of the settings entry means.
const char* SetupErrorMeaning(unsigned int error) {
  switch (error) {
    case ERROR_NOT_READY:
      return "not ready: no display to show the settings on, or the client runs in this process already";
    case ERROR_INVALID_PARAMETER:
      return "no settings request: the command line is neither empty nor \"running\"";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    case 1400:
      return "no running client of this user took the request";
    case 1722:
      return "the print system could not be read: the box and the log say why";
    default:
      return "unexpected error";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool ansi = false;
  // The options stand before the library; "./-name" loads a library whose name begins with "-".
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option != "--ansi") {
      std::fprintf(stderr, "qvcsetup: unknown option %s\n%s", option.c_str(), kUsage);
      return 1;
    }
    ansi = true;
  }
  if (argc <= first) {
    std::fputs(kUsage, stderr);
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
  const char* const entry = ansi ? "QVCSetup" : "QVCSetupW";
  const auto setupAnsi = ansi ? library.Function<PFN_QVCSetup>(entry) : nullptr;
  const auto setupWide = ansi ? nullptr : library.Function<PFN_QVCSetupW>(entry);
  if (setupAnsi == nullptr && setupWide == nullptr) {
    std::fprintf(stderr, "qvcsetup: %s has no settings entry %s: it is not the client library libQVClnt.so\n",
                 path.c_str(), entry);
    return 2;
  }
  if (ansi)
    setupAnsi(nullptr, nullptr, platform::Utf8ToAnsi(commandLine).c_str(), 1);
  else
    setupWide(nullptr, nullptr, platform::Utf8ToUtf16(commandLine).c_str(), 1);
  const auto lastError = library.Function<PFN_GetLastErrorDLL>("GetLastErrorDLL");
  const unsigned int error = lastError != nullptr ? lastError() : 0;
  if (error != 0) {
    std::fprintf(stderr, "qvcsetup: nothing was shown: error %u (%s)\n", error, SetupErrorMeaning(error));
    return 3;
  }
  return 0;
}
