/*
 * Tests CMyRegistry, the client's settings store, against a temporary registry that
 * qvtest::TempRegistry sets up for each test. Open(1) takes the machine store's Client key and
 * Open(2) the user store's; ReadOnlyRegistry opens the machine key for reading only. ClientKey
 * opens the same key independently, so a test sees what the store really wrote. Values are built
 * as raw bytes, Sz giving UTF-16LE text and Dword four native bytes, so malformed data can be
 * stored and ReadStored can compare type and bytes exactly. Two tests need root to drop to another
 * user in a child process.
 */
#include "foundation/store/MyRegistry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "platform/text/TextConv.h"
#include "support/TempRegistryTestSupport.h"

using namespace platform;

namespace {

const char* const kClient = "SOFTWARE\\Quorvane\\Client";
// The user store's Client key lies below the user's low-integrity data.
const char* const kUserClient = "Software\\AppDataLow\\SOFTWARE\\Quorvane\\Client";

std::string Sz(const std::string& text) { return Utf8ToUtf16LeBytes(text); }
std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct Stored {
  DWORD type;
  std::string bytes;
  bool operator==(const Stored&) const = default;
};

void PrintTo(const Stored& s, std::ostream* os) {
  *os << "type " << s.type << ", " << s.bytes.size() << " bytes";
}

// Queries the size first, then the bytes; a value that cannot be queried comes back as REG_NONE
// with the text "missing", which no stored value here has.
Stored ReadStored(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, name, &type, nullptr, &size) != ERROR_SUCCESS) {
    return {REG_NONE, "missing"};
  }
  std::string bytes(size, '\0');
  RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  return {type, bytes};
}

// An ASSERT in a helper returns from the helper only; the calling test carries on but is marked
// failed.
void Store(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  ASSERT_EQ(RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// The Client key `path` under `root` opened on its own, as another program sees the store.
class ClientKey {
 public:
  // If the open fails m_key stays null, and the conversion hands null to the Reg calls that
  // follow.
  explicit ClientKey(HKEY root, const char* path = kClient) { RegOpenKeyEx(root, path, KEY_ALL_ACCESS, &m_key); }
  ~ClientKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;
  operator HKEY() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// A store whose Client key is open for reading only, as a user without rights to the machine
// store gets it.
class ReadOnlyRegistry : public CMyRegistry {
 public:
  // Sets the base class's root and key directly instead of calling Open, so the store holds a
  // KEY_READ handle.
  LONG OpenForReading() {
    m_root = HKEY_LOCAL_MACHINE;
    return RegOpenKeyEx(m_root, kClient, KEY_READ, &m_key);
  }
};

class MyRegistryTest : public ::testing::Test {
 protected:
  qvtest::TempRegistry m_registry;
};

TEST_F(MyRegistryTest, GetProfileIntConvertsOnlyWhatItCanAndKeepsTheRest) {
  const int kDefault = 77;
  const std::string thirty(30, '1');
  // A REG_DWORD must be exactly 4 bytes. A REG_SZ is read as a signed decimal that may have
  // leading space and trailing junk, so " -5x" gives -5; letters, empty text, no data, 30 digits,
  // text without its terminating NUL and binary data all give the default.
  const struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    DWORD writable;        // result in a writable store
    Stored afterWritable;  // what is stored afterwards
    DWORD readOnly;        // result in a read-only store (the value stays as it is)
  } cases[] = {
      {"Dword4", REG_DWORD, Dword(42), 42, {REG_DWORD, Dword(42)}, 42},
      {"Dword2", REG_DWORD, std::string("\x2A\0", 2), kDefault, {REG_DWORD, std::string("\x2A\0", 2)}, kDefault},
      {"Sz42", REG_SZ, Sz("42"), 42, {REG_DWORD, Dword(42)}, 42},
      {"SzSigned", REG_SZ, Sz(" -5x"), static_cast<DWORD>(-5), {REG_DWORD, Dword(static_cast<DWORD>(-5))},
       static_cast<DWORD>(-5)},
      {"SzLetters", REG_SZ, Sz("abc"), kDefault, {REG_SZ, Sz("abc")}, kDefault},
      {"SzEmpty", REG_SZ, Sz(""), kDefault, {REG_SZ, Sz("")}, kDefault},
      {"SzNoData", REG_SZ, "", kDefault, {REG_SZ, ""}, kDefault},
      {"SzLong", REG_SZ, Sz(thirty), kDefault, {REG_SZ, Sz(thirty)}, kDefault},
      {"SzUnterminated", REG_SZ, std::string("4\0" "2\0", 4), kDefault, {REG_SZ, std::string("4\0" "2\0", 4)},
       kDefault},
      {"Binary", REG_BINARY, Dword(42), kDefault, {REG_BINARY, Dword(42)}, kDefault},
  };
  {
    // The writable store is opened before writing, so the Client key ClientKey writes into is in
    // place.
    CMyRegistry setup;
    ASSERT_EQ(setup.Open(1), ERROR_SUCCESS);
    for (const Case& c : cases) {
      Store(ClientKey(HKEY_LOCAL_MACHINE), c.name, c.type, c.bytes);
    }
  }
  {
    ReadOnlyRegistry store;
    ASSERT_EQ(store.OpenForReading(), ERROR_SUCCESS);
    for (const Case& c : cases) {
      EXPECT_EQ(store.GetProfileInt(c.name, kDefault), c.readOnly) << c.name;
      // The read-only pass returns the same numbers but must leave every value exactly as stored.
      EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), c.name), (Stored{c.type, c.bytes})) << c.name;
    }
    EXPECT_EQ(store.GetProfileInt("Missing", kDefault), static_cast<DWORD>(kDefault));
  }
  CMyRegistry store;
  ASSERT_EQ(store.Open(1), ERROR_SUCCESS);
  ASSERT_TRUE(store.IsWritable());
  for (const Case& c : cases) {
    EXPECT_EQ(store.GetProfileInt(c.name, kDefault), c.writable) << c.name;
    // In the writable store a text that converts is rewritten as a REG_DWORD, e.g. "42" becomes
    // Dword(42); the others stay as they were.
    EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), c.name), c.afterWritable) << c.name;
  }
  // The read-only lookup of Missing returned the default without creating the value.
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Missing"), (Stored{REG_NONE, "missing"}));
  // A store that was never opened gives the default.
  CMyRegistry closed;
  EXPECT_EQ(closed.GetProfileInt("Dword4", kDefault), static_cast<DWORD>(kDefault));
}

TEST_F(MyRegistryTest, GetProfileStringCases) {
  CMyRegistry store;
  ASSERT_EQ(store.Open(2), ERROR_SUCCESS);
  const ClientKey key(HKEY_CURRENT_USER, kUserClient);
  Store(key, "Text", REG_SZ, Sz("Hello \xE2\x82\xAC"));
  Store(key, "Expand", REG_EXPAND_SZ, Sz("$HOME/x"));
  Store(key, "Multi", REG_MULTI_SZ, Sz("ab") + Sz("c") + std::string(2, '\0'));
  Store(key, "Raw", REG_SZ, std::string("o\0k\0", 4));
  Store(key, "Number", REG_DWORD, Dword(1));

  // room and result count characters with the NUL: "Hello €" is 7 UTF-16 characters plus the NUL,
  // 8, though its UTF-8 out is 9 bytes. Too little room cuts the text to room minus 1 and
  // terminates it. Inner NULs of a multi-string stay; an unterminated REG_SZ is read whole, "ok"
  // giving 3; no text or no value gives the fallback, cut the same way.
  const struct Case {
    const char* name;
    UINT room;
    std::string out;
    UINT result;
  } cases[] = {
      {"Text", 100, "Hello \xE2\x82\xAC", 8},
      {"Text", 8, "Hello \xE2\x82\xAC", 8},
      {"Text", 5, "Hell", 5},  // Cut and terminated; the count is that of what fits.
      {"Expand", 100, "$HOME/x", 8},
      {"Multi", 100, std::string("ab\0c\0", 5), 6},
      {"Multi", 3, "ab", 3},
      {"Raw", 100, "ok", 3},
      {"Number", 100, "fallback", 9},
      {"Missing", 100, "fallback", 9},
      {"Missing", 4, "fal", 4},
      {"Missing", 0, "", 0},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(store.GetProfileString(c.name, "fallback", out, c.room), c.result) << c.name << c.room;
    EXPECT_LE(c.result, c.room) << c.name;
    EXPECT_EQ(out, c.out) << c.name << c.room;
  }
  // The room a whole read needs, for callers that read again with more room.
  EXPECT_EQ(store.GetProfileStringLength("Text"), 8u);
  EXPECT_EQ(store.GetProfileStringLength("Multi"), 6u);
  EXPECT_EQ(store.GetProfileStringLength("Raw"), 3u);
  EXPECT_EQ(store.GetProfileStringLength("Number"), 0u);
  EXPECT_EQ(store.GetProfileStringLength("Missing"), 0u);
  std::string out = "stale";
  // A null name returns 0 and empties out rather than giving the fallback.
  EXPECT_EQ(store.GetProfileString(nullptr, "fallback", out, 100), 0u);
  EXPECT_EQ(out, "");
  CMyRegistry closed;
  EXPECT_EQ(closed.GetProfileString("Text", "fallback", out, 100), 0u);
}

TEST_F(MyRegistryTest, WritesAndDeletes) {
  CMyRegistry store;
  ASSERT_EQ(store.Open(1), ERROR_SUCCESS);
  EXPECT_TRUE(store.WriteProfileString("Name", "x"));
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Name"), (Stored{REG_SZ, Sz("x")}));
  // Value names match regardless of case.
  EXPECT_TRUE(store.ValueExists("name"));
  // A null text deletes the value; a second delete finds nothing and fails.
  EXPECT_TRUE(store.WriteProfileString("Name", nullptr));
  EXPECT_FALSE(store.WriteProfileString("Name", nullptr)) << "nothing left to delete";
  EXPECT_FALSE(store.ValueExists("Name"));

  Store(ClientKey(HKEY_LOCAL_MACHINE), "Port", REG_SZ, Sz("4000"));
  // Writing a number over a text replaces it with a REG_DWORD.
  EXPECT_TRUE(store.WriteProfileInt("Port", 4001));
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Port"), (Stored{REG_DWORD, Dword(4001)}));
  EXPECT_TRUE(store.DeleteValue("Port"));
  EXPECT_FALSE(store.DeleteValue("Port"));

  EXPECT_TRUE(store.WriteProfileInt("Again", 2));

  // The read-only store refuses both writes and still reads the value the writable store left.
  ReadOnlyRegistry reader;
  ASSERT_EQ(reader.OpenForReading(), ERROR_SUCCESS);
  EXPECT_FALSE(reader.WriteProfileInt("Again", 3));
  EXPECT_FALSE(reader.WriteProfileString("Again", "3"));
  EXPECT_EQ(reader.GetProfileInt("Again", 0), 2u);
}

TEST_F(MyRegistryTest, DeleteClientKeyEmptiesTheKeyUnlessItHasSubkeys) {
  CMyRegistry store;
  ASSERT_EQ(store.Open(1), ERROR_SUCCESS);
  ASSERT_TRUE(store.WriteProfileInt("Port", 4000));
  ASSERT_TRUE(store.WriteProfileString("Name", "x"));
  // With no subkeys the key is emptied and opened again writable, so the store stays usable.
  ASSERT_TRUE(store.DeleteClientKey());
  EXPECT_TRUE(store.IsOpen());
  EXPECT_TRUE(store.IsWritable());
  EXPECT_FALSE(store.ValueExists("Port"));
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Name"), (Stored{REG_NONE, "missing"}));
  ASSERT_TRUE(store.WriteProfileInt("Port", 4001)) << "the new key is open for writing";
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Port"), (Stored{REG_DWORD, Dword(4001)}));

  // A key with subkeys of its own stays as it is, and nothing is open until the next Open.
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client\\Printers", KEY_ALL_ACCESS, &sub),
            ERROR_SUCCESS);
  RegCloseKey(sub);
  // With a subkey the delete fails and closes the store, so writes fail until the next Open; the
  // Port value survives.
  EXPECT_FALSE(store.DeleteClientKey());
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(store.WriteProfileInt("Port", 4002));
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Port"), (Stored{REG_DWORD, Dword(4001)}));
  ASSERT_EQ(store.Open(1), ERROR_SUCCESS);
  EXPECT_EQ(store.GetProfileInt("Port", 0), 4001u);
}

TEST_F(MyRegistryTest, OpeningRoots) {
  CMyRegistry user;
  // The user store's key lies under Software\AppDataLow, where the independent open below finds
  // it.
  EXPECT_EQ(user.Open(2), ERROR_SUCCESS);
  EXPECT_TRUE(user.IsOpen());
  EXPECT_TRUE(user.IsWritable());
  EXPECT_FALSE(user.IsFailed());
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\AppDataLow\\SOFTWARE\\Quorvane\\Client",
                         KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);

  CMyRegistry bad;
  // Only roots 1 and 2 are accepted: 3 fails and marks the store failed, and Open(3) leaves it
  // closed.
  EXPECT_FALSE(bad.SelectRoot(3));
  EXPECT_TRUE(bad.IsFailed());
  CMyRegistry badOpen;
  EXPECT_NE(badOpen.Open(3), ERROR_SUCCESS);
  EXPECT_FALSE(badOpen.IsOpen());
  EXPECT_TRUE(badOpen.IsFailed());
}

TEST_F(MyRegistryTest, MachineStoreOfAnOrdinaryUserIsOpenButNotWritable) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to another user";
  }
  {
    CMyRegistry admin;
    ASSERT_EQ(admin.Open(1), ERROR_SUCCESS);
    ASSERT_TRUE(admin.WriteProfileString("Text", "42"));
  }
  const int child = qvtest::RunInChild([] {
    // 10 marks a failed switch to gid and uid 65534, apart from the store's own results.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return 10;
    }
    CMyRegistry store;
    // The machine store must open read-only without counting as failed.
    if (store.Open(1) != ERROR_SUCCESS || !store.IsOpen() || store.IsWritable() || store.IsFailed()) {
      return 1;
    }
    // The text cannot be converted here, but the caller still gets the number.
    return store.GetProfileInt("Text", 0) == 42 ? 0 : 2;
  });
  EXPECT_EQ(child, 0);
  CMyRegistry admin;
  ASSERT_EQ(admin.Open(1), ERROR_SUCCESS);
  // The child's conversion left the stored REG_SZ unchanged.
  EXPECT_EQ(ReadStored(ClientKey(HKEY_LOCAL_MACHINE), "Text"), (Stored{REG_SZ, Sz("42")}));
}

// A user store out of this user's reach (made by another user where the stores live): one it may
// read is opened for reading; one it may not read, or cannot create, leaves the store failed, and
// the machine store serves. Neither is an error on stderr: nothing is wrong.
TEST_F(MyRegistryTest, UserStoreOutOfReachIsReadWhereItCanBeAndIsNoError) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to another user";
  }
  // Runs Open(2) in a child as uid 65534 with stderr sent to said.txt, made writable for all so
  // the child can append after dropping rights. The child returns 0 when the state (0 closed, 1
  // read-only, 2 writable) is the expected one and, if closed, IsFailed is set, else the open
  // succeeded; 20 plus the state otherwise. Empty text means nothing reached stderr.
  const auto asNobody = [&](int expected) {
    const std::string said = m_registry.Dir() + "/said.txt";
    std::ofstream(said, std::ios::trunc).close();
    ::chmod(said.c_str(), 0666);
    const int child = qvtest::RunInChild([&] {
      const int fd = ::open(said.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return 10;
      }
      CMyRegistry store;
      const LONG rc = store.Open(2);
      const int state = store.IsOpen() ? (store.IsWritable() ? 2 : 1) : 0;
      return state == expected && (state == 0 ? store.IsFailed() == TRUE : rc == ERROR_SUCCESS) ? 0 : 20 + state;
    });
    std::ifstream in(said);
    return std::make_pair(child, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  // None there, and none can be made: failed, the machine store serves.
  EXPECT_EQ(asNobody(0), std::make_pair(0, std::string()));
  {
    // Root creates the user store, so from here on it exists but belongs to root.
    CMyRegistry owner;
    ASSERT_EQ(owner.Open(2), ERROR_SUCCESS);
  }
  ::chmod(RegistryUserDatabasePath().c_str(), 0644);
  EXPECT_EQ(asNobody(1), std::make_pair(0, std::string())) << "read where it may be read";
  ::chmod(RegistryUserDatabasePath().c_str(), 0600);
  EXPECT_EQ(asNobody(0), std::make_pair(0, std::string()));
}

}  // namespace
