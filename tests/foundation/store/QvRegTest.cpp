/*
 * Exercises CQvRegKey and CQvRegValue against a temporary settings store. SetUp opens or creates
 * the Printers key under HKEY_LOCAL_MACHINE. Store writes raw bytes into it through RegSetValueEx,
 * and each test checks what the wrappers open, enumerate, read, write and log. m_log is built from
 * m_registry, so the registry member is declared first and constructed before it. m_key's handle
 * is the root every child key and value in the tests works from. Log checks assume SetUp switched
 * on error lines; one test also adds information lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/store/QvRegKey.h"
#include "foundation/store/QvRegValue.h"
#include "platform/text/TextConv.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

using namespace platform;

namespace {

// Key path that SetUp opens for full access and that the read-only checks open again with
// KEY_READ.
const char* const kPrinters = "SOFTWARE\\Quorvane\\Client\\Printers";

class QvRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_log.SwitchOn(LOG_ERROR));
    // With true as first argument Open creates a missing key, so every test starts from an
    // existing, writable Printers key.
    ASSERT_TRUE(m_key.Open(true, KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE, kPrinters));
  }
  // Writes the bytes exactly as given, bypassing CQvRegValue, so reads can be tested on sizes and
  // encodings the wrapper would not produce; a failing ASSERT here returns from this helper only,
  // and the calling test goes on.
  void Store(const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetValueEx(m_key.GetHandle(), name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  qvtest::TempRegistry m_registry;
  qvtest::LogCapture m_log{m_registry};
  // Shared Printers key; subkey enumeration, copies, assignment and every CQvRegValue in the tests
  // work from its handle.
  CQvRegKey m_key;
};

TEST_F(QvRegTest, KeysOpenEnumerateAndShareTheirHandle) {
  EXPECT_EQ(m_key.GetAccess(), KEY_ALL_ACCESS);
  // Two children are created through the parent's handle, Laser before Inkjet, to give the
  // enumeration below something to find.
  for (const char* name : {"Laser", "Inkjet"}) {
    CQvRegKey child(m_key.GetHandle(), name);
    EXPECT_TRUE(child.Open(true, KEY_ALL_ACCESS));
  }
  std::vector<std::string> names;
  CQvRegKey sub;
  // OpenSubKey returns false past the last subkey, which ends the loop; sub is reopened on each
  // round.
  for (DWORD i = 0; m_key.OpenSubKey(i, sub, KEY_READ); ++i) {
    names.push_back(sub.GetSubKey());
    EXPECT_TRUE(sub.IsValid());
    EXPECT_EQ(sub.GetRoot(), m_key.GetHandle());
    EXPECT_EQ(sub.GetAccess(), KEY_READ);
  }
  // The test expects alphabetical order, Inkjet before Laser, not the order of creation.
  EXPECT_EQ(names, (std::vector<std::string>{"Inkjet", "Laser"}));
  EXPECT_TRUE(m_log.Lines().empty()) << "the end of the enumeration logs nothing";

  // Copies share the key: destroying one leaves it open for the others.
  auto copy = std::make_unique<CQvRegKey>(m_key);
  EXPECT_EQ(copy->GetHandle(), m_key.GetHandle());
  EXPECT_EQ(copy->GetSubKey(), kPrinters);
  // Destroying the copy must not close the key: the SetDWORD right after still succeeds through
  // m_key's handle.
  copy.reset();
  CQvRegValue value(m_key.GetHandle(), "Still");
  EXPECT_TRUE(value.SetDWORD(1));
  CQvRegKey assigned;
  assigned = m_key;
  // After assignment, releasing m_key leaves assigned as the only holder, and DeleteValue through
  // it must still succeed.
  m_key.Release();
  EXPECT_FALSE(m_key.IsValid());
  EXPECT_TRUE(assigned.DeleteValue("Still"));
  EXPECT_TRUE(m_log.Lines().empty());

  // A value of a wrapper without a key has no key either.
  CQvRegValue orphan(m_key.GetHandle(), "Still");
  // m_key.GetHandle() after Release gives no usable key, so every call on this value fails, as
  // does OpenSubKey on a wrapper never opened.
  EXPECT_FALSE(orphan.Query());
  EXPECT_FALSE(orphan.SetDWORD(2));
  EXPECT_FALSE(orphan.EnumValue(0));
  EXPECT_FALSE(m_key.DeleteValue("Still"));
  CQvRegKey unopened;
  EXPECT_FALSE(unopened.OpenSubKey(0, sub, KEY_READ));
}

// What is missing is no error: a key that does not exist leaves an information line, a value
// that is not there to delete none. Every other failure is an error, on stderr and in the debug
// log, with the error, its meaning and the key.
TEST_F(QvRegTest, OnlyRealFailuresAreErrorsAndTheyNameTheKey) {
  // Information lines are switched on too, because a missing key is reported at that level rather
  // than as an error.
  ASSERT_TRUE(m_log.SwitchOn(LOG_ERROR | LOG_INFO));
  const std::string damaged = m_registry.Dir() + "/user.db";
  const struct {
    const char* what;
    std::function<bool()> call;
    std::string line;  // in the debug log; empty: none
    // Whether "failed with error" must appear on stderr.
    bool console;
  } cases[] = {
      {"missing key",
       [] { return CQvRegKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing").Open(false, KEY_READ); },
       "QvRegKey: Key HKLM\\SOFTWARE\\Nothing does not exist.", false},
      {"missing store", [] { return CQvRegKey(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane").Open(false, KEY_READ); },
       "QvRegKey: Key HKCU\\SOFTWARE\\Quorvane does not exist.", false},
      {"missing value", [this] { return m_key.DeleteValue("Never"); }, "", false},
      {"no root", [] { return CQvRegKey(nullptr, "SOFTWARE").Open(true, KEY_READ); },
       "QvRegKey: [ERROR] RegOpenKeyEx/RegCreateKeyEx failed with error 6 (no key to open it under): key SOFTWARE",
       true},
      {"damaged store",
       [&] {
         // This case comes after the missing-store case, which needs user.db absent; 5000 bytes of
         // 'x' leave a file that cannot be read as a store, hence error 1009.
         std::ofstream(damaged) << std::string(5000, 'x');
         return CQvRegKey(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane").Open(false, KEY_READ);
       },
       "QvRegKey: [ERROR] RegOpenKeyEx/RegCreateKeyEx failed with error 1009 (the settings store is damaged): "
       "key HKCU\\SOFTWARE\\Quorvane",
       true},
  };
  for (const auto& c : cases) {
    // Counting lines before each call lets every case check only the lines it added itself.
    const std::size_t before = m_log.Texts().size();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.call()) << c.what;
    const std::string console = testing::internal::GetCapturedStderr();
    const auto texts = m_log.Texts();
    if (c.line.empty()) {
      EXPECT_EQ(texts.size(), before) << c.what;
    } else {
      // ASSERT stops on a wrong count, since back() would otherwise compare a line from an earlier
      // case.
      ASSERT_EQ(texts.size(), before + 1) << c.what;
      EXPECT_EQ(texts.back(), c.line) << c.what;
    }
    EXPECT_EQ(console.find("failed with error") != std::string::npos, c.console) << c.what << ": " << console;
  }
}

// A store this process may read but not write answers a right to write with a refusal that its
// callers look for; a store it may not read at all is an error.
TEST_F(QvRegTest, AStoreOutOfReachIsAnErrorOnlyWhenItCannotBeRead) {
  // setuid and setgid need root; without it the test is skipped.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to another user";
  }
  const std::string said = m_registry.Dir() + "/said.txt";
  std::ofstream(said).close();
  ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
  const std::string machine = m_registry.Dir() + "/machine.db";
  // Runs one Open in a child that points stderr at said and switches group and user to 65534
  // before opening; it exits 10 if that setup fails, 0 if Open succeeds and 1 if it is refused.
  const auto asNobody = [&](REGSAM access) {
    // Truncating first leaves only this child's output for errorsSaid to see.
    std::ofstream(said, std::ios::trunc).close();
    return qvtest::RunInChild([&] {
      const int fd = ::open(said.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
      return CQvRegKey(HKEY_LOCAL_MACHINE, kPrinters).Open(false, access) ? 0 : 1;
    });
  };
  // Returns the captured stderr only when it holds an error line, so comparing with "" means
  // nothing was reported as an error.
  const auto errorsSaid = [&] {
    std::ifstream in(said);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("failed with error") != std::string::npos ? text : std::string();
  };
  EXPECT_EQ(asNobody(KEY_ALL_ACCESS), 1);
  EXPECT_EQ(errorsSaid(), "");
  EXPECT_EQ(asNobody(KEY_READ), 0);
  // 0600 takes read access to the machine store away from the other user, so the refused read is
  // now reported as error 5.
  ASSERT_EQ(::chmod(machine.c_str(), 0600), 0);
  EXPECT_EQ(asNobody(KEY_READ), 1);
  EXPECT_NE(errorsSaid().find("RegOpenKeyEx/RegCreateKeyEx failed with error 5 (access denied): key "
                              "HKLM\\SOFTWARE\\Quorvane\\Client\\Printers"),
            std::string::npos)
      << errorsSaid();
}

TEST_F(QvRegTest, ValuesReadOnlyWhatTheirTypeAndSizeAllow) {
  Store("Empty", REG_SZ, "");
  // The helper's output includes the terminating NUL: "42" becomes three UTF-16 units, 3 × 2 = 6
  // bytes, the size expected below.
  Store("Digits", REG_SZ, Utf8ToUtf16LeBytes("42"));
  Store("Expand", REG_EXPAND_SZ, Utf8ToUtf16LeBytes("$HOME"));
  // Short has two bytes and Long eight; GetDWORD gives 0 for the first and, like Four, 42 for the
  // second, as the table expects.
  Store("Short", REG_DWORD, std::string("\x2A\0", 2));
  Store("Long", REG_DWORD, std::string("\x2A\0\0\0\x01\0\0\0", 8));
  Store("Four", REG_DWORD, std::string("\x2A\0\0\0", 4));
  // Raw is UTF-16 text with no terminating NUL, yet GetString still returns "ok".
  Store("Raw", REG_SZ, std::string("o\0k\0", 4));
  // 4 bytes for "a", 6 for "bc" and a final empty string of 2 make 12; GetString joins the strings
  // with single NULs, and MultiRaw, lacking its closing zeros, still reads as "a\0b\0".
  Store("Multi", REG_MULTI_SZ, Utf8ToUtf16LeBytes("a") + Utf8ToUtf16LeBytes("bc") + std::string(2, '\0'));
  Store("MultiRaw", REG_MULTI_SZ, std::string("a\0\0\0b\0", 6));

  const struct {
    const char* name;
    DWORD type;
    UINT size;
    // nullopt where GetString must give nothing: an empty REG_SZ, REG_EXPAND_SZ and both DWORD
    // entries.
    std::optional<std::string> text;
    DWORD number;
  } cases[] = {
      {"Empty", REG_SZ, 0, std::nullopt, 0},
      {"Digits", REG_SZ, 6, "42", 0},
      {"Expand", REG_EXPAND_SZ, 12, std::nullopt, 0},
      {"Short", REG_DWORD, 2, std::nullopt, 0},
      {"Long", REG_DWORD, 8, std::nullopt, 42},
      {"Four", REG_DWORD, 4, std::nullopt, 42},
      {"Raw", REG_SZ, 4, "ok", 0},
      {"Multi", REG_MULTI_SZ, 12, std::string("a\0bc\0", 5), 0},
      {"MultiRaw", REG_MULTI_SZ, 6, std::string("a\0b\0", 4), 0},
  };
  for (const auto& c : cases) {
    CQvRegValue value(m_key.GetHandle(), c.name);
    ASSERT_TRUE(value.Query()) << c.name;
    EXPECT_EQ(value.GetType(), c.type) << c.name;
    EXPECT_EQ(value.GetSize(), c.size) << c.name;
    // GetData is null exactly when the size is zero, so an empty REG_SZ holds no buffer.
    EXPECT_EQ(value.GetData() == nullptr, c.size == 0) << c.name;
    EXPECT_EQ(value.GetString(), c.text) << c.name;
    EXPECT_EQ(value.GetDWORD(), c.number) << c.name;
  }

  // A value that went missing: no data is left from the read before.
  CQvRegValue missing(m_key.GetHandle(), "Digits");
  ASSERT_TRUE(missing.Query());
  // Deleting the value behind the wrapper's back makes the next Query fail; type and size are
  // reset instead of keeping the earlier 6 bytes.
  ASSERT_EQ(RegDeleteValue(m_key.GetHandle(), "Digits"), ERROR_SUCCESS);
  EXPECT_FALSE(missing.Query());
  EXPECT_EQ(missing.GetType(), REG_NONE);
  EXPECT_EQ(missing.GetSize(), 0u);
  EXPECT_TRUE(m_log.Lines().empty()) << "a missing value logs nothing";
}

TEST_F(QvRegTest, SettingAndEnumeratingValues) {
  CQvRegValue empty(m_key.GetHandle(), "Empty");
  // SetString(nullptr) stores a REG_SZ of size 0, as the enumeration below reads it back.
  ASSERT_TRUE(empty.SetString(nullptr));
  CQvRegValue big(m_key.GetHandle(), "Big");
  const std::vector<BYTE> bytes(1000, 0xAB);
  ASSERT_TRUE(big.Set(bytes.data(), 1000, REG_BINARY));
  EXPECT_EQ(big.GetSize(), 1000u);
  // A nullptr name addresses the key's unnamed value, which enumerates with an empty name.
  CQvRegValue text(m_key.GetHandle(), nullptr);
  ASSERT_TRUE(text.SetString("default \xE2\x82\xAC"));

  // A wrapper given no name takes the name of each value EnumValue reaches; here values come back
  // in the order they were set.
  CQvRegValue e(m_key.GetHandle());
  ASSERT_TRUE(e.EnumValue(0));
  EXPECT_EQ(e.GetName(), "Empty");
  EXPECT_EQ(e.GetType(), REG_SZ);
  EXPECT_EQ(e.GetSize(), 0u);
  // 1,000 bytes do not fit the first 256: the buffer is allocated again to the size reported.
  ASSERT_TRUE(e.EnumValue(1));
  EXPECT_EQ(e.GetName(), "Big");
  EXPECT_EQ(e.GetSize(), 1000u);
  // The capacity equals the reported size exactly, with nothing rounded up.
  EXPECT_EQ(e.GetCapacity(), 1000u);
  EXPECT_EQ(e.GetData()[999], 0xAB);
  ASSERT_TRUE(e.EnumValue(2));
  EXPECT_EQ(e.GetName(), "");
  EXPECT_EQ(e.GetString(), "default \xE2\x82\xAC");
  // Past the last index EnumValue fails, resets type and size, and logs no error.
  EXPECT_FALSE(e.EnumValue(3));
  EXPECT_EQ(e.GetType(), REG_NONE);
  EXPECT_EQ(e.GetSize(), 0u);
  EXPECT_TRUE(m_log.Lines().empty()) << "the end of the enumeration logs nothing";

  // A read-only key refuses the write; the value is left without data.
  CQvRegKey reader(HKEY_LOCAL_MACHINE, kPrinters);
  ASSERT_TRUE(reader.Open(false, KEY_READ));
  CQvRegValue refused(reader.GetHandle(), "Big");
  ASSERT_TRUE(refused.Query());
  EXPECT_FALSE(refused.SetDWORD(5));
  EXPECT_EQ(refused.GetSize(), 0u);
  EXPECT_EQ(refused.GetType(), REG_NONE);
  // Exactly one error line, which names the machine store file rather than the key path.
  ASSERT_EQ(m_log.Texts().size(), 1u);
  EXPECT_EQ(m_log.Texts()[0], "QvRegValue: [ERROR] RegSetValue failed with error 5: access denied (" +
                                 platform::RegistryMachineDatabasePath() + ").");
  // A default-constructed value has no key, so reading, writing and enumerating all fail.
  CQvRegValue noKey;
  EXPECT_FALSE(noKey.Query());
  EXPECT_FALSE(noKey.SetDWORD(1));
  EXPECT_FALSE(noKey.EnumValue(0));
}

}  // namespace
