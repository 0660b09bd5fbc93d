/*
 * Exercises the settings store behind the Reg* functions and the command-line tool that queries,
 * adds, deletes, exports and imports its keys and values. Each test runs against its own store
 * directory, given by the TempRegistry fixture member. RunTool runs the tool in a shell and
 * returns its output with its exit status, while the fixture helpers reach the same store through
 * this process's Reg* calls. Child processes check what one process sees of another's writes.
 * Helpers damage, truncate or fill the disk under the store's file, so the tests can check how
 * damage and a full disk are reported and mended.
 */
#include "platform/store/Registry.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/TextConv.h"
#include "support/SmallFileSystemTestSupport.h"
#include "support/StoreDamageTestSupport.h"
#include "support/TempRegistryTestSupport.h"

using namespace platform;

namespace {

// Key path used by most tests under both roots, with backslashes separating its parts as the Reg*
// calls expect.
const char* const kClient = "SOFTWARE\\Quorvane\\Client";

// A missing file gives an empty string, so callers cannot tell it from an empty file.
std::string ReadAll(const std::string& path) {
  std::string text;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    std::fclose(in);
  }
  return text;
}

// What the tool prints and its exit status; its standard error goes into the file `errors` when one
// is named, else into what is returned.
std::string RunTool(const std::string& args, const std::string& errors = std::string()) {
  // The arguments are put into a shell command as they are, so tests single-quote key paths with
  // backslashes or spaces themselves. Without an errors file, standard error is merged into the
  // returned text so error messages can be compared.
  const std::string command =
      std::string(QV_BINARY_DIR) + "/bin/qvreg " + args + (errors.empty() ? " 2>&1" : " 2>'" + errors + "'");
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    // "exit N" follows the output directly, so output ending in a newline reads "...\nexit N";
    // tests check the last line or the whole string. If popen fails, the result is empty.
    out += "exit " + std::to_string(WEXITSTATUS(::pclose(p)));
  }
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot return a value; a failure is
  // recorded and nullptr comes back.
  HKEY Create(HKEY root, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS) << path;
    return key;
  }
  // Stores the text as UTF-16LE bytes; the size the store then reports for "ab" is 6 (see the
  // size-probing test).
  static LONG SetString(HKEY key, const char* name, const std::string& text) {
    const std::string bytes = Utf8ToUtf16LeBytes(text);
    return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()));
  }
  static LONG SetDword(HKEY key, const char* name, DWORD v) {
    // Writes the 4 bytes of v in host order; the expected byte strings below are little-endian,
    // for example 4010 = 0x0FAA giving AA 0F 00 00.
    return RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  // The value's bytes, or the error as text.
  static std::string Read(HKEY root, const char* path, const char* name) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyEx(root, path, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      return "error " + std::to_string(rc);
    }
    DWORD size = 0;
    rc = RegQueryValueEx(key, name, nullptr, nullptr, &size);
    std::string bytes(size, '\0');
    if (rc == ERROR_SUCCESS) {
      rc = RegQueryValueEx(key, name, nullptr, reinterpret_cast<BYTE*>(bytes.data()), &size);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? bytes : "error " + std::to_string(rc);
  }

  // Gives each test a fresh store directory; Dir() is used to look at the files the store leaves.
  qvtest::TempRegistry m_registry;
};

TEST_F(RegistryTest, SizeProbingGivesTheStoredBytesExactly) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  const BYTE unterminated[] = {'a', 0, 'b', 0};
  ASSERT_EQ(SetString(key, "Text", "ab"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "Raw", REG_SZ, unterminated, 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "Empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  // 99 is no type at all, so the check below shows that the call wrote the type.
  DWORD type = 99, size = 0;
  EXPECT_EQ(RegQueryValueEx(key, "Text", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // 6 bytes is two UTF-16 units for "ab" plus a two-byte terminator.
  EXPECT_EQ(size, 6u);

  BYTE buf[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  size = 4;
  // A 4-byte buffer is too small: the call fails with ERROR_MORE_DATA but still reports the 6
  // bytes needed.
  EXPECT_EQ(RegQueryValueEx(key, "Text", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(key, "Text", &type, buf, &size), ERROR_SUCCESS);
  // Exactly 6 bytes are written, and the last two bytes keep their 0x55 fill, so nothing past the
  // reported size is touched.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("a\0b\0\0\0\x55\x55", 8));

  std::fill(std::begin(buf), std::end(buf), 0x55);
  size = sizeof buf;
  // The lower-case "raw" finds the value stored as "Raw", because lookups ignore case.
  EXPECT_EQ(RegQueryValueEx(key, "raw", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[4], 0x55) << "no terminator is added";

  // A buffer size of 7 goes in, and 0 comes out for the empty binary value.
  size = 7;
  EXPECT_EQ(RegQueryValueEx(key, "Empty", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_BINARY);

  EXPECT_EQ(RegQueryValueEx(key, "Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(key, "Text", &type, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, "Bad", REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\AppDataLow\\Software\\Quorvane\\Client");
  ASSERT_EQ(SetDword(key, "DebugLevel", 7), ERROR_SUCCESS);
  // The second spelling rewrites the same value, so the read below gives 5, but the name keeps its
  // first spelling "DebugLevel".
  ASSERT_EQ(SetDword(key, "DEBUGLEVEL", 5), ERROR_SUCCESS);
  RegCloseKey(key);

  EXPECT_EQ(Read(HKEY_CURRENT_USER, "software\\appdatalow\\SOFTWARE\\quorvane\\client", "debuglevel"),
            std::string("\5\0\0\0", 4));
  // The HKLM root does not see keys created under HKCU, so opening the path there fails with error
  // 2.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\AppDataLow", "x"), "error 2") << "roots are apart";

  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\APPDATALOW\\software", KEY_READ, &parent),
            ERROR_SUCCESS);
  std::string name;
  DWORD type = 0, size = 0;
  // The subkey is listed with the spelling it was created with, not the one used to open its
  // parent.
  EXPECT_EQ(RegEnumKeyEx(parent, 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Quorvane");
  HKEY client = nullptr;
  ASSERT_EQ(RegOpenKeyEx(parent, "QUORVANE\\CLIENT", KEY_READ, &client), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumValue(client, 0, &name, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(name, "DebugLevel");
  RegCloseKey(client);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, EnumerationIsStableAndEndsWithNoMoreItems) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  for (const char* sub : {"beta", "Alpha", "gamma"}) {
    HKEY child = Create(key, sub);
    RegCloseKey(child);
  }
  for (const char* value : {"Zeta", "eta", "Theta"}) {
    ASSERT_EQ(SetString(key, value, std::string(300, 'x')), ERROR_SUCCESS);
  }
  // zeta matches Zeta regardless of case, so the value turns into a DWORD, keeps its first place
  // and its first spelling.
  ASSERT_EQ(SetDword(key, "zeta", 1), ERROR_SUCCESS);  // Rewriting keeps the place.

  std::vector<std::string> keys, values;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) {
    keys.push_back(name);
  }
  // The keys were created as beta, Alpha, gamma but are listed sorted without regard to case,
  // while the values below stay in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  DWORD type = 0, size = 0;
  for (DWORD i = 0; RegEnumValue(key, i, &name, &type, nullptr, &size) == ERROR_SUCCESS; ++i) {
    values.push_back(name);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"Zeta", "eta", "Theta"}));
  EXPECT_EQ(RegEnumKeyEx(key, 3, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(key, 3, &name, &type, nullptr, &size), ERROR_NO_MORE_ITEMS);

  BYTE small[256];
  size = sizeof small;
  // 300 characters need 602 bytes (300 times 2, plus a 2-byte terminator), more than the 256-byte
  // buffer; the name is filled in all the same.
  EXPECT_EQ(RegEnumValue(key, 1, &name, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 602u);
  EXPECT_EQ(name, "eta");
  RegCloseKey(key);
}

// An index counts the values as they are now: after a change, by this handle, another handle or
// another process, index N is the N-th value again, not the one after the last value seen.
TEST_F(RegistryTest, EnumerationCountsAgainAfterAChange) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  for (const char* value : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(SetDword(key, value, 1), ERROR_SUCCESS);
  }
  // Gives the value name at index i, or "-" when the index lies past the end.
  auto at = [&](HKEY k, DWORD i) {
    std::string name;
    return RegEnumValue(k, i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? name : std::string("-");
  };
  EXPECT_EQ(at(key, 0), "a");
  EXPECT_EQ(at(key, 1), "b");
  ASSERT_EQ(RegDeleteValue(key, "a"), ERROR_SUCCESS);
  EXPECT_EQ(at(key, 2), "d");  // b c d e
  // A second handle to the same key, so that a deletion through it can be checked from key.
  HKEY other = Create(HKEY_LOCAL_MACHINE, kClient);
  EXPECT_EQ(at(key, 3), "e");
  ASSERT_EQ(RegDeleteValue(other, "b"), ERROR_SUCCESS);
  EXPECT_EQ(at(key, 3), "-");  // c d e
  EXPECT_EQ(at(key, 2), "e");
  EXPECT_EQ(at(key, 0), "c");
  // The tool runs as a separate process, so its deletion changes the store beneath both handles of
  // this one.
  const std::string tool = RunTool("delete 'HKLM\\" + std::string(kClient) + "' /v c");
  ASSERT_NE(tool.find("exit 0"), std::string::npos) << tool;
  EXPECT_EQ(at(key, 1), "e");  // d e: the other process's deletion counts too
  RegCloseKey(other);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane");
  HKEY client = Create(key, "Client\\Printers");
  RegCloseKey(client);
  client = Create(key, "Client");
  ASSERT_EQ(SetDword(client, "v", 1), ERROR_SUCCESS);

  // A key that still has a subkey is refused. The tool's delete further down removes a whole tree.
  EXPECT_EQ(RegDeleteKey(key, "Client"), ERROR_ACCESS_DENIED) << "has a subkey";
  EXPECT_EQ(RegDeleteKey(key, "Nothing"), ERROR_FILE_NOT_FOUND);
  // Both the path and the subkey name match regardless of case.
  EXPECT_EQ(RegDeleteKey(key, "Client\\PRINTERS"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(client, "V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(client, "v"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetDword(client, "v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(key, "Client"), ERROR_SUCCESS);

  DWORD size = 0;
  // After its key is deleted, an open handle fails reads and writes with ERROR_KEY_DELETED, not
  // with not-found.
  EXPECT_EQ(RegQueryValueEx(client, "v", nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(client, "v", 2), ERROR_KEY_DELETED);
  RegCloseKey(client);
  // The key is recreated under the same name, with none of the old values.
  client = Create(key, "Client");
  EXPECT_EQ(RegQueryValueEx(client, "v", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "values go with their key";
  RegCloseKey(client);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ReadingAMissingStoreCreatesNothing) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Even KEY_ALL_ACCESS with no subpath does not create the store when only opening.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, nullptr, KEY_ALL_ACCESS, &key), ERROR_FILE_NOT_FOUND);
  // Neither failed open left a file in the store directory.
  EXPECT_TRUE(std::filesystem::is_empty(m_registry.Dir()));
  key = Create(HKEY_CURRENT_USER, kClient);
  RegCloseKey(key);
  // Creating a key under HKCU creates only the user store; the machine store file stays absent.
  EXPECT_TRUE(std::filesystem::exists(RegistryUserDatabasePath()));
  EXPECT_FALSE(std::filesystem::exists(RegistryMachineDatabasePath()));
}

// A new store appears whole, with its tables, or not at all; a file there that holds no store
// (zero bytes, what a crash or a full disk leaves) is reported as damage, not taken as a new store.
TEST_F(RegistryTest, StoreIsCreatedWholeAndAFileWithoutOneIsDamage) {
  namespace fs = std::filesystem;
  // An empty damage text means the store reads whole; a store that does not exist yet counts as
  // whole.
  EXPECT_EQ(RegistryMachineDatabaseDamage(), "") << "no store yet: a first start";
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  EXPECT_EQ(SetDword(key, "Port", 4000), ERROR_SUCCESS);
  RegCloseKey(key);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(m_registry.Dir())) files.push_back(entry.path().filename());
  // The store is written in one piece, so no temporary file is left beside it.
  EXPECT_EQ(files, std::vector<std::string>{"machine.db"}) << "no temporary file is left beside the store";
  EXPECT_EQ(RegistryMachineDatabaseDamage(), "");

  fs::resize_file(RegistryMachineDatabasePath(), 0);
  // rfind(..., 0) == 0 tests that the text starts with the given prefix; the rest holds the path.
  EXPECT_EQ(RegistryMachineDatabaseDamage().rfind("it holds no settings store (0 bytes) (move ", 0), 0u);

  // A process that opens a key of such a store is told so: it is not a missing key, and nothing is
  // created in it. A directory where a store belongs holds none either.
  fs::create_directory(RegistryUserDatabasePath());
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // Each open runs in a fresh process, so no connection this process already holds on the store
    // answers in its place; the return codes 1 to 3 name the step that went wrong.
    const int child = qvtest::RunInChild([root] {
      HKEY k = nullptr;
      if (RegOpenKeyEx(root, kClient, KEY_READ, &k) != ERROR_BADDB) return 1;
      if (RegCreateKeyEx(root, kClient, KEY_ALL_ACCESS, &k) != ERROR_BADDB) return 2;
      // A failed create must also leave the handle null.
      return k == nullptr ? 0 : 3;
    });
    EXPECT_EQ(child, 0) << (root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU");
  }
  // The failed create wrote nothing into the zero-byte file.
  EXPECT_EQ(fs::file_size(RegistryMachineDatabasePath()), 0u);
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane\\Client'"),
            "ERROR: The settings store " + RegistryMachineDatabasePath() +
                " is damaged (it holds no store, or cannot be read as one). Move it aside; \"qvreg import FILE\" "
                "writes a saved export into a new store.\nexit 1");
}

TEST_F(RegistryTest, ReadHandlesCannotWrite) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_READ, &key), ERROR_SUCCESS);
  // A handle opened for reading refuses both writing and deleting a value with
  // ERROR_ACCESS_DENIED.
  EXPECT_EQ(SetDword(key, "v", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // key still held the handle closed above, so this checks that a failed open resets it to
  // nullptr.
  EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, AValueWrittenByOneProcessIsReadByAnother) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  // The parent has written before the child runs, so it holds an open connection to the store
  // while the child writes.
  ASSERT_EQ(SetDword(key, "Before", 1), ERROR_SUCCESS);  // This process holds a connection.
  const int child = qvtest::RunInChild([] {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
      return 1;
    }
    DWORD size = 0;
    if (RegQueryValueEx(k, "Before", nullptr, nullptr, &size) != ERROR_SUCCESS || size != 4) {
      return 2;
    }
    // The text carries a non-ASCII UTF-8 sequence, so the check below also covers the round trip
    // of the conversion between processes.
    return SetString(k, "FromChild", "child \xE2\x82\xAC") == ERROR_SUCCESS ? 0 : 3;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "FromChild"), Utf8ToUtf16LeBytes("child \xE2\x82\xAC"));
  RegCloseKey(key);
}

TEST_F(RegistryTest, SeveralProcessesWritingAtOnceLoseNothing) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  RegCloseKey(key);
  constexpr int kWriters = 3;
  constexpr int kValues = 24;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Three forked writers each write 24 values spread over four subkeys (i % 4), under names
    // "w<w>-<i>" that no other writer uses, so 72 values must survive.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Children leave through _exit, which skips the parent's exit handlers and stdio flushing
      // they inherited from the fork; the codes 1 and 2 name the failing step.
      for (int i = 0; i < kValues; ++i) {
        HKEY k = nullptr;
        const std::string sub = std::string(kClient) + "\\Shared" + std::to_string(i % 4);
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
          ::_exit(1);
        }
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        const LONG rc = SetDword(k, name.c_str(), static_cast<DWORD>(i));
        RegCloseKey(k);
        if (rc != ERROR_SUCCESS) {
          ::_exit(2);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int values = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string sub = std::string(kClient) + "\\Shared" + std::to_string(i);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_READ, &key), ERROR_SUCCESS);
    std::string name;
    DWORD type = 0, size = 0;
    for (DWORD n = 0; RegEnumValue(key, n, &name, &type, nullptr, &size) == ERROR_SUCCESS; ++n) {
      ++values;
    }
    RegCloseKey(key);
  }
  // A lost write shows up as fewer than kWriters times kValues values counted over the four
  // subkeys.
  EXPECT_EQ(values, kWriters * kValues);
}

TEST_F(RegistryTest, NonRootProcessIsDeniedWritesToTheMachineStoreButReads) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to another user";
  }
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  ASSERT_EQ(SetDword(key, "DebugLevel", 4), ERROR_SUCCESS);
  RegCloseKey(key);
  const int child = qvtest::RunInChild([] {
    // The group is changed first, because after setuid the process could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return 10;
    }
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_WRITE, &k) != ERROR_ACCESS_DENIED) {
      return 1;
    }
    // Creating a key is a write even when only read access is asked for, so it is refused as well.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", KEY_READ, &k) != ERROR_ACCESS_DENIED) {
      return 2;
    }
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_READ, &k) != ERROR_SUCCESS) {
      return 3;
    }
    DWORD value = 0, size = 4, type = 0;
    const LONG rc = RegQueryValueEx(k, "DebugLevel", &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS && type == REG_DWORD && value == 4 ? 0 : 4;
  });
  EXPECT_EQ(child, 0);
}

TEST_F(RegistryTest, TransactionShowsItsWritesTogetherOrNotAtAll) {
  HKEY key = Create(HKEY_CURRENT_USER, kClient);
  // What another process sees (through the tool): 1 for A, 2 for B.
  auto childSees = [] {
    const std::string key = "query 'HKCU\\SOFTWARE\\Quorvane\\Client' /v ";
    return (RunTool(key + "A").find("exit 0") != std::string::npos ? 1 : 0) +
           (RunTool(key + "B").find("exit 0") != std::string::npos ? 2 : 0);
  };
  {
    // The transaction is bound to key, and the writes below go through that same handle.
    RegTransaction t(key);
    ASSERT_EQ(t.Status(), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "A", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "B", 2), ERROR_SUCCESS);
    EXPECT_EQ(childSees(), 0);
  }
  // Leaving the scope without Commit discards both writes.
  EXPECT_EQ(childSees(), 0) << "rolled back without Commit";
  {
    RegTransaction t(key);
    ASSERT_EQ(SetDword(key, "A", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "B", 2), ERROR_SUCCESS);
    EXPECT_EQ(t.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(childSees(), 3);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ToolReadsBackWhatTheCodeWroteAndTheOtherWayRound) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  ASSERT_EQ(SetString(key, "DebugFile", "/var/log/qv client.log"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "DebugLevel", 7), ERROR_SUCCESS);
  const std::string multi = Utf8ToUtf16LeBytes("a", true) + Utf8ToUtf16LeBytes("b", true) + std::string(2, '\0');
  ASSERT_EQ(RegSetValueEx(key, "List", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          static_cast<DWORD>(multi.size())), ERROR_SUCCESS);
  const BYTE bin[] = {0x00, 0xAB};
  ASSERT_EQ(RegSetValueEx(key, "Bin", REG_BINARY, bin, 2), ERROR_SUCCESS);

  // The expected text pins the tool's format: a blank line, the full root name, four-space
  // columns, lower-case hex for a DWORD, "\0" between the strings of a multi-string, upper-case
  // hex for binary data, and values in the order they were written.
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane\\Client'"),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client\n"
            "    DebugFile    REG_SZ    /var/log/qv client.log\n"
            "    DebugLevel    REG_DWORD    0x7\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Bin    REG_BINARY    00AB\n"
            "exit 0");
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Missing"),
            "ERROR: The system was unable to find the specified registry key or value.\nexit 1");

  // The value after /d is read as hex because of its 0x prefix, so the bytes stored below are 00
  // 10 00 00.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD /d 0x1000"),
            "The operation completed successfully.\nexit 0");
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Name /d 'x y'"),
            "The operation completed successfully.\nexit 0");
  // Bad data is refused with exit 1, and Port keeps the value from the line above.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD /d nope"),
            "ERROR: Invalid data for REG_DWORD.\nexit 1");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\0\x10\0\0", 4));
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Name"), Utf8ToUtf16LeBytes("x y"));

  // Unlike RegDeleteKey, the tool removes the key together with all its subkeys.
  EXPECT_EQ(RunTool("delete 'HKLM\\SOFTWARE\\Quorvane'"), "The operation completed successfully.\nexit 0");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), "error 2");
  RegCloseKey(key);
}

// What export writes, import reads back into an empty store: every type (REG_QWORD among them),
// names and texts with quotes and backslashes, the default value, unterminated strings and
// subkeys. Export takes an absolute path as its file.
TEST_F(RegistryTest, ToolExportThenImportIntoAnEmptyStoreGivesTheSameValues) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  // Quotes, a backslash and a non-ASCII character in the name and the data test the escaping done
  // by export and import.
  ASSERT_EQ(SetString(key, "Say \"hi\"", "C:\\path \"quoted\" \xC3\xBC"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "", "default"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "Port", 4010), ERROR_SUCCESS);
  const std::string multi = Utf8ToUtf16LeBytes("10.0.0.1", true) + Utf8ToUtf16LeBytes("10.0.0.2", true) + std::string(2, '\0');
  ASSERT_EQ(RegSetValueEx(key, "BoundIPs", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          static_cast<DWORD>(multi.size())), ERROR_SUCCESS);
  const BYTE raw[] = {'a', 0, 'b', 0};
  ASSERT_EQ(RegSetValueEx(key, "Unterminated", REG_SZ, raw, 4), ERROR_SUCCESS);
  const BYTE bin[] = {0x00, 0xFF, 0x10};
  ASSERT_EQ(RegSetValueEx(key, "Bin", REG_BINARY, bin, 3), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY sub = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client\\Printers");
  ASSERT_EQ(SetString(sub, "Expand", "%HOME%"), ERROR_SUCCESS);
  RegCloseKey(sub);
  // REG_QWORD can only be written through the tool here; the query shows all 16 hex digits.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers' /v Big /t REG_QWORD /d 0x1122334455667788"),
            "The operation completed successfully.\nexit 0");
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers' /v Big"),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client\\Printers\n    Big    REG_QWORD    0x1122334455667788\nexit 0");

  const std::string first = m_registry.Dir() + "/first.reg";
  // A successful export prints nothing, so the output is only the exit line.
  ASSERT_EQ(RunTool("export 'HKLM\\SOFTWARE\\Quorvane' " + first), "exit 0");
  const std::string exported = ReadAll(first);
  {
    // The tool's import and the Read calls below go to this empty store while it is in scope.
    qvtest::TempRegistry empty;  // a second, empty store
    ASSERT_EQ(RunTool("import " + first), "The operation completed successfully.\nexit 0");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));
    // The unterminated string comes back as exactly its 4 bytes, with no terminator added on
    // import.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Unterminated"), std::string("a\0b\0", 4));
    const std::string second = empty.Dir() + "/second.reg";
    ASSERT_EQ(RunTool("export 'HKLM\\SOFTWARE\\Quorvane' " + second), "exit 0");
    // The re-export matches the first export byte for byte, so nothing was lost or changed in the
    // round trip.
    EXPECT_EQ(ReadAll(second), exported);
  }
  // The tool finds its store through QV_REGISTRY_DIR, as the full-disk test shows; this points it
  // at the fixture's directory again for the commands below.
  setenv("QV_REGISTRY_DIR", m_registry.Dir().c_str(), 1);

  // A damaged file names the line at fault and writes nothing after it.
  const std::string bad = m_registry.Dir() + "/bad.reg";
  std::FILE* out = std::fopen(bad.c_str(), "w");
  std::fputs("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=dword:zz\n", out);
  std::fclose(out);
  EXPECT_EQ(RunTool("import " + bad), "ERROR: " + bad + " line 4: not a value: \"A\"=dword:zz\nexit 1");
  // The text after "ERROR: Cannot read " names the file, so only its start is compared.
  EXPECT_EQ(RunTool("import " + m_registry.Dir() + "/missing.reg").rfind("ERROR: Cannot read ", 0), 0u);
}

// A value that cannot be read (its data lies on a damaged page of the store) is named on standard
// error, and query and export go on with the values behind it and the subkeys; they end with exit
// status 3. What was exported imports back.
TEST_F(RegistryTest, ToolNamesAValueItCannotReadAndGoesOnWithTheRest) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  ASSERT_EQ(SetDword(key, "Port", 4010), ERROR_SUCCESS);
  // The 6000-character 'Z' filler picks out this value for DamageValueData to damage below.
  ASSERT_EQ(SetString(key, "Damaged", std::string(6000, 'Z')), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "CertName", "client.example.org"), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY sub = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client\\Printers");
  ASSERT_EQ(SetString(sub, "PName_7", "Laser,1"), ERROR_SUCCESS);
  RegCloseKey(sub);
  ASSERT_TRUE(qvtest::DamageValueData(m_registry.Dir() + "/machine.db", 'Z'));

  const std::string errors = m_registry.Dir() + "/errors.txt";
  const std::string named =
      "ERROR: Cannot read the value \"Damaged\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client";
  // With /s the query goes down the subkeys. Damaged is left out, the value after it and the
  // subkey still appear, and the status is 3.
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane' /s", errors),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client\n"
            "    Port    REG_DWORD    0xfaa\n"
            "    CertName    REG_SZ    client.example.org\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client\\Printers\n"
            "    PName_7    REG_SZ    Laser,1\n"
            "exit 3");
  std::string said = ReadAll(errors);
  EXPECT_EQ(said.rfind(named, 0), 0u) << said;
  // The only newline is the final one, so the one unreadable value is named on exactly one line.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line for the one value:\n" << said;
  // Asked for by its name, it is an error of its own.
  EXPECT_EQ(RunTool("query 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Damaged", errors), "exit 1");
  said = ReadAll(errors);
  EXPECT_EQ(said.rfind(named, 0), 0u) << said;

  const std::string backup = m_registry.Dir() + "/backup.reg";
  EXPECT_EQ(RunTool("export 'HKLM\\SOFTWARE\\Quorvane' " + backup, errors), "exit 3");
  said = ReadAll(errors);
  EXPECT_EQ(said.rfind(named, 0), 0u) << said;
  const std::string exported = ReadAll(backup);
  // The export leaves the unreadable value out, so the file can still be imported whole.
  EXPECT_EQ(exported.find("Damaged"), std::string::npos) << exported;
  {
    qvtest::TempRegistry empty;
    ASSERT_EQ(RunTool("import " + backup), "The operation completed successfully.\nexit 0");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "CertName"), Utf8ToUtf16LeBytes("client.example.org"));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client\\Printers", "PName_7"), Utf8ToUtf16LeBytes("Laser,1"));
  }
  setenv("QV_REGISTRY_DIR", m_registry.Dir().c_str(), 1);
}

// Deleting a value that cannot be read, deleting its key or all its key's values, or writing it
// anew mends the store: SQLite cannot free the damaged data, so the file is rebuilt from what can be
// read and put in place whole, with its mode. The command succeeds, the store reads whole again
// (also through this process's connection to the old file) and nothing else is lost.
TEST_F(RegistryTest, ToolMendsTheStoreWhereAValueCannotBeRead) {
  const char* const kPrinters = "SOFTWARE\\Quorvane\\Client\\Printers";
  // "error 2" is what Read gives for a value or key that is gone.
  const std::string gone = "error 2";
  const struct {
    const char* args;
    std::string damagedReads;  // afterwards
    std::string otherReads;    // the readable value beside it
  } kCases[] = {
      {"delete 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers' /v Damaged", gone, Utf8ToUtf16LeBytes("Laser,1")},
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers' /v Damaged /d fresh", Utf8ToUtf16LeBytes("fresh"),
       Utf8ToUtf16LeBytes("Laser,1")},
      {"delete 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers' /va", gone, gone},
      {"delete 'HKLM\\SOFTWARE\\Quorvane\\Client\\Printers'", gone, gone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    // Each case gets a new store, so the mends do not build on one another.
    qvtest::TempRegistry store;
    HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
    ASSERT_EQ(SetDword(key, "Port", 4010), ERROR_SUCCESS);
    HKEY printers = Create(HKEY_LOCAL_MACHINE, kPrinters);
    ASSERT_EQ(SetString(printers, "PName_7", "Laser,1"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(printers, "Damaged", std::string(6000, 'Z')), ERROR_SUCCESS);
    // Sub gives Printers a subkey, so the last case also deletes a tree.
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client\\Printers\\Sub"));
    ASSERT_EQ(SetString(key, "CertName", "client.example.org"), ERROR_SUCCESS);
    ASSERT_TRUE(qvtest::DamageValueData(store.Dir() + "/machine.db", 'Z'));
    // Precondition: before the tool runs, the store reports the damage.
    ASSERT_NE(RegistryMachineDatabaseDamage(), "");

    EXPECT_EQ(RunTool(c.args), "The operation completed successfully.\nexit 0");
    EXPECT_EQ(RegistryMachineDatabaseDamage(), "") << "the store reads whole again";
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kPrinters, "Damaged"), c.damagedReads);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kPrinters, "PName_7"), c.otherReads);
    // Keys opened before the rebuild read and write on.
    EXPECT_EQ(SetDword(key, "Written", 1), ERROR_SUCCESS);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "CertName"), Utf8ToUtf16LeBytes("client.example.org"));
    const std::string listed = RunTool("query 'HKLM\\SOFTWARE\\Quorvane' /s");
    // A full recursive query now ends with exit 0 rather than 3, so no unreadable value is left.
    EXPECT_EQ(listed.substr(listed.rfind('\n') + 1), "exit 0") << listed;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(store.Dir())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"machine.db"}) << "no file of the rebuild is left beside the store";
    // The rebuilt file is given the mode 0644, checked here on the file put in place of the
    // damaged one.
    EXPECT_EQ(std::filesystem::status(RegistryMachineDatabasePath()).permissions(),
              std::filesystem::perms(0644)) << "the store keeps its mode";
    RegCloseKey(printers);
    RegCloseKey(key);
  }
  setenv("QV_REGISTRY_DIR", m_registry.Dir().c_str(), 1);
}

// A rebuild that meets another value it cannot read leaves that one out too, and names it.
TEST_F(RegistryTest, ToolNamesAnotherUnreadableValueTheMendLeavesOut) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  ASSERT_EQ(SetString(key, "Damaged", std::string(6000, 'Z')), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "Port", 4010), ERROR_SUCCESS);
  HKEY other = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other");
  ASSERT_EQ(SetString(other, "Also", std::string(6000, 'Y')), ERROR_SUCCESS);
  RegCloseKey(other);
  RegCloseKey(key);
  ASSERT_TRUE(qvtest::DamageValueData(m_registry.Dir() + "/machine.db", 'Z'));
  // A second value, in another key, is damaged so that the rebuild meets a value it was not asked
  // to remove.
  ASSERT_TRUE(qvtest::DamageValueData(m_registry.Dir() + "/machine.db", 'Y'));

  const std::string errors = m_registry.Dir() + "/errors.txt";
  EXPECT_EQ(RunTool("delete 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Damaged", errors),
            "The operation completed successfully.\nexit 0");
  // The command itself succeeds; only the value it had to drop is reported, on standard error.
  EXPECT_EQ(ReadAll(errors), "The settings store " + RegistryMachineDatabasePath() +
                                 " was rebuilt without the value \"Also\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Other: its "
                                 "data could not be read\n");
  EXPECT_EQ(RegistryMachineDatabaseDamage(), "");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "Also"), "error 2");
}

// The damage report that stops the service names the damaged value and the command that mends the
// store; that command, run as written, does. A file that holds no store names the way out too.
TEST_F(RegistryTest, DamageReportNamesTheCommandThatMendsTheStore) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kClient);
  ASSERT_EQ(SetDword(key, "Port", 4010), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "Damaged", std::string(6000, 'Z')), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(qvtest::DamageValueData(m_registry.Dir() + "/machine.db", 'Z'));

  const std::string damage = RegistryMachineDatabaseDamage();
  const std::string named = "the value \"Damaged\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Client cannot be read, ";
  ASSERT_NE(damage.find(named), std::string::npos) << damage;
  // Adding 7 skips the opening quote and the six characters "qvreg " to reach the command's
  // arguments; the substring ends at the closing quote.
  const std::size_t from = damage.find("\"qvreg ") + 7;
  const std::string command = damage.substr(from, damage.find('"', from) - from);
  // The value name is single-quoted, so the command can be passed to a shell as it stands.
  EXPECT_EQ(command, "delete 'HKLM\\SOFTWARE\\Quorvane\\Client' /v 'Damaged'");
  EXPECT_EQ(RunTool(command), "The operation completed successfully.\nexit 0");
  EXPECT_EQ(RegistryMachineDatabaseDamage(), "");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));

  // A zero-byte file gets the full message that names the way out.
  std::filesystem::resize_file(RegistryMachineDatabasePath(), 0);
  EXPECT_EQ(RegistryMachineDatabaseDamage(),
            "it holds no settings store (0 bytes) (move " + RegistryMachineDatabasePath() +
                " aside, and \"qvreg import FILE\" writes a saved export into a new store)");
}

// A store on a full file system: the tool names the full disk and the store's file, for a store
// that exists and one it cannot create. An export that cannot be written whole leaves no file
// behind, and an older export as it was.
TEST_F(RegistryTest, ToolNamesAFullDiskAndAFailedExportLeavesNoFile) {
  namespace fs = std::filesystem;
  const std::string small = m_registry.Dir() + "/small";
  fs::create_directory(small);
  // When the small file system cannot be mounted, the test is skipped with the reason given.
  if (const std::string why = qvtest::MountSmallFileSystem(small, "1m"); !why.empty()) GTEST_SKIP() << why;
  // From here the tool, and this process's Reg calls, use the store on the small file system.
  setenv("QV_REGISTRY_DIR", small.c_str(), 1);
  ASSERT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD /d 4010"),
            "The operation completed successfully.\nexit 0");
  // An earlier export on the same file system, used to check that a failed export leaves it as it
  // was.
  const std::string previous = small + "/settings.reg";
  ASSERT_EQ(RunTool("export 'HKLM\\SOFTWARE\\Quorvane' " + previous), "exit 0");
  const std::string before = ReadAll(previous);
  ASSERT_TRUE(qvtest::FillFileSystem(small));

  const std::string full = "ERROR: The settings store cannot be written: No space left on device (";
  // A 20000-character value cannot fit, and the message names the machine store's file.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Big /d " + std::string(20000, 'b')),
            full + small + "/machine.db).\nexit 1");
  // The user store does not exist yet and cannot be created, and it is named all the same.
  EXPECT_EQ(RunTool("add 'HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client' /v Port /t REG_DWORD /d 1"),
            full + small + "/user.db).\nexit 1");
  for (const std::string& file : {small + "/new.reg", previous}) {
    EXPECT_EQ(RunTool("export 'HKLM\\SOFTWARE\\Quorvane' " + file),
              "ERROR: Cannot write " + file + ": No space left on device\nexit 1");
  }
  EXPECT_EQ(ReadAll(previous), before);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(small)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  // Only the filler file, the machine store and the earlier export remain: no new.reg, no user.db
  // and no temporary file.
  EXPECT_EQ(files, (std::vector<std::string>{"fill", "machine.db", "settings.reg"}));
  // The value written before the disk filled still reads back.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xAA\x0F\0\0", 4));
  ::umount(small.c_str());
}

// A command line the tool does not take is refused with exit code 2, the fault named on the first
// line (then the usage), and nothing is written: a number without its /d is not stored as 0.
TEST_F(RegistryTest, ToolNamesWhatIsWrongWithACommandLineAndWritesNothing) {
  const struct {
    const char* args;
    const char* fault;
  } kCases[] = {
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD", "qvreg: REG_DWORD needs its number with /d"},
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client' /ve /t QWORD", "qvreg: REG_QWORD needs its number with /d"},
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWROD /d 1",
       "qvreg: unknown type 'REG_DWROD' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, "
       "REG_NONE)"},
      {"add 'HKLN\\SOFTWARE\\Quorvane\\Client' /v Port /d 1",
       "qvreg: unknown root 'HKLN' in 'HKLN\\SOFTWARE\\Quorvane\\Client' (HKLM or HKCU)"},
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /d", "qvreg: /d needs a value after it"},
      {"add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /x 1", "qvreg: unknown switch '/x'"},
      {"ad 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /d 1", "qvreg: unknown command 'ad'"},
      {"import a.reg b.reg", "qvreg: import takes one FILE; 'b.reg' is one too many"},
  };
  for (const auto& c : kCases) {
    const std::string out = RunTool(c.args);
    // Only the first line of the output is compared with the fault; the usage text follows it.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.fault) << c.args;
    EXPECT_NE(out.find("\nusage: qvreg query"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "exit 2") << out;
  }
  HKEY key = nullptr;
  // None of the refused command lines created the Client key.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClient, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  // The same value with its number is taken; a key alone needs no data.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD /d 4000"),
            "The operation completed successfully.\nexit 0");
  // 4000 = 0x0FA0, stored little-endian as A0 0F 00 00.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kClient, "Port"), std::string("\xA0\x0F\0\0", 4));
  // With no /v, only the key is created, so a REG_DWORD type needs no /d here.
  EXPECT_EQ(RunTool("add 'HKLM\\SOFTWARE\\Quorvane\\Client\\Empty' /t REG_DWORD"),
            "The operation completed successfully.\nexit 0");
}

}  // namespace
