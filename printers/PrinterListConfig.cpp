/*
 * Reads the printer-list settings from two CMyRegistry stores. Machine-wide values come only from
 * store 1, which counts as open when Open returns 0. Per-user values come from store 2 when the
 * value exists there, else from store 1, else the default.
 */
#include "printers/PrinterListConfig.h"

#include "foundation/MyRegistry.h"
#include "platform/Spooler.h"

namespace {

constexpr int kMachineStore = 1;
constexpr int kUserStore = 2;
constexpr UINT kStringRoom = 1024;

// A user-level value: the user store first, then the machine store.
DWORD ReadUserDword(CMyRegistry& user, CMyRegistry& machine, const char* name, int def) {
  // An open user store that lacks the value still falls through to the machine store.
  if (user.IsOpen() && user.ValueExists(name)) {
    return user.GetProfileInt(name, def);
  }
  return machine.IsOpen() ? machine.GetProfileInt(name, def) : static_cast<DWORD>(def);
}

std::string ReadUserString(CMyRegistry& user, CMyRegistry& machine, const char* name) {
  std::string text;
  CMyRegistry& store = user.IsOpen() && user.ValueExists(name) ? user : machine;
  if (store.IsOpen()) {
    store.GetProfileString(name, "", text, kStringRoom);
  }
  return text;
}

}  // namespace

void CRegistryPrinterListConfig::GetValues(PrinterListConfigValues& v) {
  CMyRegistry machine;
  CMyRegistry user;
  const bool machineOpen = machine.Open(kMachineStore) == 0;
  user.Open(kUserStore);
  // The struct is reset first, so every field keeps its default when the machine store fails to
  // open.
  v = PrinterListConfigValues{};
  if (machineOpen) {
    // SetIDList must be exactly 1 (a stored 2 reads false), while the other flags take any nonzero
    // value.
    v.setIdList = machine.GetProfileInt("SetIDList", 1) == 1;
    v.watchPrinters = machine.GetProfileInt("WatchPrinters", 1) != 0;
    v.cachePrinterProperties = machine.GetProfileInt("CachePrinterProperties", 0) != 0;
    const DWORD workers = machine.GetProfileInt("MaxCacheWorkerThreads", 10);
    // Counts outside 1 to 100, e.g. 0 or 250, fall back to 10.
    v.maxCacheWorkerThreads = workers >= 1 && workers <= 100 ? static_cast<int>(workers) : 10;
    v.defPrintState = machine.GetProfileInt("DefPrintState", 1);
    v.cachePrinterIds = machine.GetProfileInt("CachePrinterIDs", 0) != 0;
    std::string list;
    if (machine.ValueExists("BlockProperties")) {
      // The text is split at each NUL; a last entry without a NUL runs to the end, and empty
      // entries from doubled NULs are skipped.
      machine.GetProfileString("BlockProperties", "", list, 32768);
      std::size_t start = 0;
      while (start < list.size()) {
        const std::size_t end = list.find('\0', start);
        const std::string entry = list.substr(start, end == std::string::npos ? end : end - start);
        if (!entry.empty()) {
          v.blockProperties.push_back(entry);
        }
        if (end == std::string::npos) {
          break;
        }
        start = end + 1;
      }
    }
  }
  // User-level values are read even when the machine store did not open.
  v.newId = static_cast<int>(ReadUserDword(user, machine, "newID", 0));
  v.previewPrinterId = static_cast<int>(ReadUserDword(user, machine, "PreviewPrinter", 0));
  v.sendProperties = ReadUserDword(user, machine, "SendProperties", 1) != 0;
  v.defaultState = ReadUserDword(user, machine, "DefaultState", 1) != 0;
}

BOOL CRegistryPrinterListConfig::GetCurrentPrinterName(std::string& name) {
  CMyRegistry machine;
  CMyRegistry user;
  machine.Open(kMachineStore);
  user.Open(kUserStore);
  // A nonzero UseWDefault takes the spooler's default printer, otherwise the stored
  // SelectedPrinter; the result is TRUE either way, even for an empty name.
  if (ReadUserDword(user, machine, "UseWDefault", 1) != 0) {
    name = platform::Spooler::Instance().GetDefaultPrinter();
  } else {
    name = ReadUserString(user, machine, "SelectedPrinter");
  }
  return TRUE;
}
