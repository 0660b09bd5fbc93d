// Fixtures of the printer inventory tests: a private settings store for each test, an in-memory
// spooler, and raw access to the stored values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/store/Registry.h"
#include "platform/print/Spooler.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterSettingIter.h"
#include "support/TempRegistryTestSupport.h"

// An in-memory print system stands in for the real one, alongside a test fixture that gives each
// test its own settings store with the client's machine key already created. The spooler's printer
// list, default printer and reachability are set directly by the test. Its onAsk hook is told
// before each printer-list, default-printer or driver query, so a test can count queries or change
// state in between. The fixture's static helpers open the machine or user printer key, write raw,
// string or DWORD values into it, and read them back byte for byte.
class CFakeSpooler : public platform::Spooler {
 public:
  std::vector<platform::SpoolerPrinter> printers;
  std::string defaultPrinter;

  void Add(const std::string& name, const std::string& driver = "Generic") {
    platform::SpoolerPrinter p;
    p.name = name;
    p.driver = driver;
    printers.push_back(p);
  }
  void Remove(const std::string& name) {
    // Removes every printer with that name; an unknown name leaves the list as it was.
    std::erase_if(printers, [&](const platform::SpoolerPrinter& p) { return p.name == name; });
  }
  std::vector<platform::SpoolerPrinter> EnumPrinters() override { return printers; }
  bool reachable = true;
  // When unreachable, `out` is emptied and false returned, so a caller sees both no printers and a
  // failure; the hook runs in either case.
  bool TryEnumPrinters(std::vector<platform::SpoolerPrinter>& out) override {
    if (onAsk) onAsk("the printers");
    out = reachable ? printers : std::vector<platform::SpoolerPrinter>{};
    return reachable;
  }
  // Runs whenever the printers, the default printer or a driver are asked for, with which.
  std::function<void(const char* what)> onAsk;
  // False: the default printer cannot be read (the print system answers with an error).
  bool defaultReadable = true;
  // Goes through TryGetDefaultPrinter so the hook fires here too, and an unreadable default comes
  // back as an empty name.
  std::string GetDefaultPrinter() override {
    std::string name;
    TryGetDefaultPrinter(name);
    return name;
  }
  bool TryGetDefaultPrinter(std::string& name) override {
    if (onAsk) onAsk("the default printer");
    // On failure `name` keeps whatever the caller put in it.
    if (defaultReadable) name = defaultPrinter;
    return defaultReadable;
  }
  bool GetPrinterDriver(const std::string& name, std::string& driver) override {
    if (onAsk) onAsk("a driver");
    // Reports the query, then leaves the lookup to the base spooler.
    return platform::Spooler::GetPrinterDriver(name, driver);
  }
  bool PrinterExists(const std::string& name) override {
    for (const auto& p : printers) {
      if (p.name == name) return true;
    }
    return false;
  }
  // Refuses every document, whatever the printer.
  std::unique_ptr<platform::SpoolerDocument> StartDocument(
      const std::string&, const std::string&, const std::string&, const std::string&,
      const std::vector<std::pair<std::string, std::string>>&) override {
    return nullptr;
  }
};

// One raw value of a key.
struct RawValue {
  DWORD type = REG_NONE;
  std::string bytes;
  bool exists = false;
};

class PrinterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dropping the old store first means two stores never exist at once, as they would while
    // make_unique's result replaced it.
    m_registry.reset();
    m_registry = std::make_unique<qvtest::TempRegistry>();
    // Only the key's existence matters, so it is closed at once.
    platform::RegCloseKey(Open());  // an installed client has its machine key
  }
  void TearDown() override {
    m_registry.reset();
  }

  // Names of every value of an open key, in enumeration order.
  static std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      std::string name;
      DWORD type = 0;
      DWORD size = 0;
      // A null buffer asks for the name and size only; enumeration stops at ERROR_NO_MORE_ITEMS.
      if (platform::RegEnumValue(key, i, &name, &type, nullptr, &size) == ERROR_NO_MORE_ITEMS) {
        return names;
      }
      names.push_back(name);
    }
  }

  // The key the store uses when nothing else is configured: the machine key.
  static HKEY Open(HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY key = nullptr;
    const char* path = root == HKEY_LOCAL_MACHINE ? CPrinterSettingIter::kMachineKey
                                                  : CPrinterSettingIter::kUserKey;
    // EXPECT rather than ASSERT because this function returns a value; a failure is recorded and
    // the test goes on.
    EXPECT_EQ(platform::RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    return key;
  }

  static void PutRaw(const char* name, DWORD type, const std::string& bytes,
                     HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY key = Open(root);
    ASSERT_EQ(platform::RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    platform::RegCloseKey(key);
  }
  static void PutString(const char* name, const std::string& text, HKEY root = HKEY_LOCAL_MACHINE) {
    // Same bytes as Utf16Z(text), so a test can compare GetRaw(name).bytes against Utf16Z.
    PutRaw(name, REG_SZ, platform::Utf8ToUtf16LeBytes(text, true), root);
  }
  static void PutDword(const char* name, DWORD value, HKEY root = HKEY_LOCAL_MACHINE) {
    // The DWORD's four bytes in host order, as Dword(value) gives them.
    PutRaw(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4), root);
  }

  static RawValue GetRaw(const char* name, HKEY root = HKEY_LOCAL_MACHINE) {
    RawValue v;
    HKEY key = Open(root);
    DWORD size = 0;
    // The first query only sizes the value; `exists` is set just when it succeeds, and the second
    // fills the resized buffer.
    if (platform::RegQueryValueEx(key, name, &v.type, nullptr, &size) == ERROR_SUCCESS) {
      v.bytes.resize(size);
      platform::RegQueryValueEx(key, name, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size);
      v.exists = true;
    }
    platform::RegCloseKey(key);
    return v;
  }
  static std::string Utf16Z(const std::string& text) { return platform::Utf8ToUtf16LeBytes(text, true); }
  static std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

  // Names of the printer values in a key, sorted.
  static std::vector<std::string> PrinterValueNames(HKEY root = HKEY_LOCAL_MACHINE) {
    std::vector<std::string> names;
    HKEY key = Open(root);
    for (const auto& name : ValueNames(key)) {
      // rfind(prefix, 0) == 0 is a starts-with test; values with other names are left out.
      if (name.rfind("PName_", 0) == 0 || name.rfind("PType_", 0) == 0 ||
          name.rfind("PPort_", 0) == 0 || name.rfind("PUsed_", 0) == 0) {
        names.push_back(name);
      }
    }
    platform::RegCloseKey(key);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Held by pointer so SetUp can build a fresh store per test and TearDown can destroy it.
  std::unique_ptr<qvtest::TempRegistry> m_registry;
  CFakeSpooler m_spooler;
};
