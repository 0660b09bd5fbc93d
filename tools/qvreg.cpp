// qvreg: reads and writes the client's settings store from the command line.
//
//   qvreg query  ROOT\KEY [/v NAME | /ve] [/s]
//   qvreg add    ROOT\KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEPARATOR] [/f]
//   qvreg delete ROOT\KEY [/v NAME | /ve | /va] [/f]
//   qvreg export ROOT\KEY [FILE] [/y]
//   qvreg import FILE
//
// ROOT is HKLM (HKEY_LOCAL_MACHINE) or HKCU (HKEY_CURRENT_USER). TYPE is REG_SZ, REG_EXPAND_SZ,
// REG_DWORD or REG_QWORD (decimal or 0x hexadecimal), REG_BINARY (hex digits) or REG_MULTI_SZ
// (strings separated by "\0" or by the /se separator); the "REG_" may be left out. Deleting a key
// deletes everything below it. Import reads the text that export writes; where only a file may
// stand, a name starting with "/" is that file, not a switch. The tool never asks before it
// overwrites or deletes: /f and /y are taken and change nothing. A value or key that cannot be read
// is named on stderr, with the command that mends the store, and the others are listed, exported
// or deleted all the same; deleting such a value (or its key), or adding it anew, mends the store.
// An export file appears whole or not at all. Exit status:
// 0 done, 1 the operation failed, 2 a command line it does not take (the fault is named, then the
// usage), 3 done but for the values or keys named as unreadable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/FullConfiguration.h"
#include "foundation/config/SecretValues.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"

namespace {

struct Args {
  std::string command;
  HKEY root = nullptr;
  std::string rootName;
  std::string path;
  std::optional<std::string> value;  // "" is the default value
  bool allValues = false;
  bool recurse = false;
  DWORD type = REG_SZ;
  std::string data;
  std::string separator = "\\0";
  std::string file;
};

constexpr const char* kTypeNames = "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE";

// Names what is wrong with the command line (when known), then shows the usage.
int Usage(const std::string& fault = std::string()) {
  if (!fault.empty()) std::fprintf(stderr, "qvreg: %s\n", fault.c_str());
  std::fprintf(stderr,
               "usage: qvreg query  ROOT\\KEY [/v NAME | /ve] [/s]\n"
               "       qvreg add    ROOT\\KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEP] [/f]\n"
               "       qvreg delete ROOT\\KEY [/v NAME | /ve | /va] [/f]\n"
               "       qvreg export ROOT\\KEY [FILE] [/y]\n"
               "       qvreg import FILE\n"
               "ROOT: HKLM or HKCU. TYPE: %s.\n",
               kTypeNames);
  return 2;
}

// The exit status of a command that went through, but for values or keys it could not read.
constexpr int kExitUnreadable = 3;

// A key whose values cannot be read at all fails at every index: the listing gives up after this
// many values in a row that cannot be read.
constexpr DWORD kMaxUnreadableInARow = 256;

// The store's file of `root`.
std::string StorePath(HKEY root) {
  return root == HKEY_CURRENT_USER ? platform::RegistryUserDatabasePath() : platform::RegistryMachineDatabasePath();
}

// What an administrator does about a store that is damaged beyond one value: keep what can still
// be read, and move the file aside for a new one.
std::string MendAdvice(HKEY root) {
  const char* name = root == HKEY_CURRENT_USER ? "HKCU" : "HKLM";
  return std::string("\"qvreg export ") + name + " FILE\" saves what can still be read; move " + StorePath(root) +
         " aside, and \"qvreg import FILE\" writes it into a new store.";
}

std::string ErrorText(LONG error, HKEY root) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_FILE_NOT_FOUND:
      return "The system was unable to find the specified registry key or value.";
    case ERROR_DISK_FULL:
      return "The settings store cannot be written: " + platform::RegErrorCause(root, error) + ".";
    case ERROR_BADDB:
      return "The settings store " + StorePath(root) +
             " is damaged (it holds no store, or cannot be read as one). Move it aside; \"qvreg import FILE\" "
             "writes a saved export into a new store.";
    case ERROR_CANTREAD:
      return "The settings store could not be read there (error " + std::to_string(error) +
             ": its file is damaged there, or the disk failed).";
    case ERROR_CANTWRITE:
      return "The settings store could not be written there (error " + std::to_string(error) +
             ": its file is damaged there, or the disk failed). " + MendAdvice(root);
    default:
      return "The operation failed with error " + std::to_string(error) + ".";
  }
}

int Fail(LONG error, HKEY root) {
  std::fprintf(stderr, "ERROR: %s\n", ErrorText(error, root).c_str());
  return 1;
}

// Names on stderr what cannot be read, with the reason, what the command does about it and what
// mends the store.
void SayUnreadable(HKEY root, const std::string& what, LONG error, const std::string& then) {
  std::fprintf(stderr, "ERROR: Cannot read %s: %s %s\n", what.c_str(), ErrorText(error, root).c_str(), then.c_str());
}

// The command that mends the store where the value `name` of the key `keyName` cannot be read.
std::string DeleteAdvice(const std::string& keyName, const std::string& name) {
  return "\"qvreg delete '" + keyName + "' " + (name.empty() ? std::string("/ve") : "/v '" + name + "'") +
         "\" removes it and mends the store (\"qvreg add\" writes it anew).";
}

CSecretValues SecretsOf(HKEY root) {
  return CSecretValues(CSecretValues::PathForStore(root == HKEY_LOCAL_MACHINE ? STORE_MACHINE : STORE_USER));
}

// Writes one value. The connection-service key goes to the secrets file beside the store (mode
// 0600), where the client reads it first; no copy stays in the store, which every user may read.
LONG SetValue(HKEY root, const std::string& path, HKEY key, const std::string& name, DWORD type,
              const std::string& bytes) {
  if (!CSecretValues::IsSecret(path, name)) {
    return platform::RegSetValueEx(key, name.c_str(), type, reinterpret_cast<const BYTE*>(bytes.data()),
                                   static_cast<DWORD>(bytes.size()));
  }
  if (type != REG_DWORD || bytes.size() != sizeof(DWORD)) {
    std::fprintf(stderr, "ERROR: %s must be a REG_DWORD.\n", name.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  DWORD value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  CSecretValues secrets = SecretsOf(root);
  if (!secrets.Write(kConnAuthKeyName, value)) {
    std::fprintf(stderr, "ERROR: Cannot write %s: %s\n", secrets.GetPath().c_str(), std::strerror(errno));
    return ERROR_ACCESS_DENIED;
  }
  const LONG rc = platform::RegDeleteValue(key, name.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Deletes one value, and the secret's copy in the secrets file.
LONG DeleteValue(HKEY root, const std::string& path, HKEY key, const std::string& name) {
  LONG rc = platform::RegDeleteValue(key, name.c_str());
  if (CSecretValues::IsSecret(path, name)) {
    const bool inFile = [&] {
      DWORD ignored = 0;
      return SecretsOf(root).Read(kConnAuthKeyName, &ignored);
    }();
    if (inFile) {
      rc = SecretsOf(root).Remove(kConnAuthKeyName) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
  }
  return rc;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

bool ParseType(std::string name, DWORD* type) {
  name = Upper(name);
  if (name.rfind("REG_", 0) == 0) {
    name = name.substr(4);
  }
  const struct {
    const char* name;
    DWORD type;
  } types[] = {{"SZ", REG_SZ},         {"EXPAND_SZ", REG_EXPAND_SZ}, {"DWORD", REG_DWORD},
               {"BINARY", REG_BINARY}, {"MULTI_SZ", REG_MULTI_SZ},   {"NONE", REG_NONE},
               {"QWORD", REG_QWORD}};
  for (const auto& t : types) {
    if (name == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Reads the command line into `a`; false with `fault` naming what is wrong (empty when the usage
// alone says it).
bool ParseArgs(int argc, char** argv, Args* a, std::string* fault) {
  if (argc < 3) {
    return false;
  }
  a->command = argv[1];
  if (a->command != "query" && a->command != "add" && a->command != "delete" && a->command != "export" &&
      a->command != "import") {
    *fault = "unknown command '" + a->command + "'";
    return false;
  }
  if (a->command == "import") {
    a->file = argv[2];
    if (argc != 3) *fault = "import takes one FILE; '" + std::string(argv[3]) + "' is one too many";
    return argc == 3;
  }
  const std::string full = argv[2];
  const auto cut = full.find('\\');
  const std::string root = Upper(full.substr(0, cut));
  a->path = cut == std::string::npos ? std::string() : full.substr(cut + 1);
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    a->root = HKEY_LOCAL_MACHINE;
    a->rootName = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    a->root = HKEY_CURRENT_USER;
    a->rootName = "HKEY_CURRENT_USER";
  } else {
    *fault = "unknown root '" + full.substr(0, cut) + "' in '" + full + "' (HKLM or HKCU)";
    return false;
  }
  bool dataGiven = false;
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool hasNext = i + 1 < argc;
    const std::string o = Upper(opt);
    if ((o == "/V" || o == "/T" || o == "/D" || o == "/SE") && !hasNext) {
      *fault = opt + " needs a value after it";
      return false;
    }
    if (o == "/V") {
      a->value = argv[++i];
    } else if (o == "/VE") {
      a->value = "";
    } else if (o == "/VA") {
      a->allValues = true;
    } else if (o == "/S") {
      a->recurse = true;
    } else if (o == "/T") {
      if (!ParseType(argv[++i], &a->type)) {
        *fault = "unknown type '" + std::string(argv[i]) + "' (" + kTypeNames + ")";
        return false;
      }
    } else if (o == "/D") {
      a->data = argv[++i];
      dataGiven = true;
    } else if (o == "/SE") {
      a->separator = argv[++i];
    } else if (o == "/F" || (o == "/Y" && a->command == "export")) {
      // Never asks anyway.
    } else if (a->command == "export" && a->file.empty()) {
      a->file = opt;  // also an absolute path: no other switch could stand here
    } else {
      *fault = (opt.size() > 1 && opt[0] == '/' ? "unknown switch '" : "unexpected argument '") + opt + "'";
      return false;
    }
  }
  // A number has no default: without /d the value would silently become 0.
  if (a->command == "add" && a->value && !dataGiven && (a->type == REG_DWORD || a->type == REG_QWORD)) {
    *fault = std::string(TypeName(a->type)) + " needs its number with /d";
    return false;
  }
  return true;
}

// The bytes the store holds for DATA given as TYPE.
bool EncodeData(const Args& a, std::string* bytes) {
  switch (a.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *bytes = platform::Utf8ToUtf16LeBytes(a.data);
      return true;
    case REG_MULTI_SZ: {
      std::string out;
      std::string rest = a.data;
      for (;;) {
        const auto cut = a.separator.empty() ? std::string::npos : rest.find(a.separator);
        const std::string part = rest.substr(0, cut);
        if (!part.empty()) {
          out += platform::Utf8ToUtf16LeBytes(part);
        }
        if (cut == std::string::npos) {
          break;
        }
        rest = rest.substr(cut + a.separator.size());
      }
      out.append(2, '\0');
      *bytes = out;
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      char* end = nullptr;
      errno = 0;
      const std::string& digits = a.data;
      const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
      const int width = a.type == REG_DWORD ? 4 : 8;
      if (digits.empty() || *end != '\0' || errno != 0 || digits[0] == '-' || (width == 4 && v > 0xFFFFFFFFull)) {
        return false;
      }
      bytes->assign(width, '\0');
      for (int i = 0; i < width; ++i) {
        (*bytes)[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
      }
      return true;
    }
    default: {
      if (a.data.size() % 2 != 0) {
        return false;
      }
      bytes->clear();
      for (std::size_t i = 0; i < a.data.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = a.data.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+') {
          return false;
        }
        bytes->push_back(static_cast<char>(v));
      }
      return true;
    }
  }
}

std::string Hex(const std::string& bytes, const char* separator, bool upper) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", static_cast<unsigned char>(bytes[i]));
    if (i > 0) {
      out += separator;
    }
    out += buf;
  }
  return out;
}

// The little-endian number in the first `width` bytes.
std::uint64_t ToNumber(const std::string& bytes, std::size_t width) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < width && i < bytes.size(); ++i) {
    n |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return n;
}

DWORD ToDword(const std::string& bytes) { return static_cast<DWORD>(ToNumber(bytes, 4)); }

// The text form of a value, as the query listing shows it.
std::string Display(DWORD type, const std::string& bytes) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return platform::Utf16LeBytesToUtf8(bytes.data(), bytes.size());
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t pos = 0;
      while (pos + 1 < bytes.size()) {
        const std::string s = platform::Utf16LeBytesToUtf8(bytes.data() + pos, bytes.size() - pos);
        if (s.empty()) {
          break;
        }
        if (!out.empty()) {
          out += "\\0";
        }
        out += s;
        pos += 2 * (platform::Utf16Length(s) + 1);
      }
      return out;
    }
    case REG_DWORD:
      if (bytes.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", ToDword(bytes));
        return buf;
      }
      return Hex(bytes, "", true);
    case REG_QWORD:
      if (bytes.size() == 8) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(ToNumber(bytes, 8)));
        return buf;
      }
      return Hex(bytes, "", true);
    default:
      return Hex(bytes, "", true);
  }
}

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string bytes;
};

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; }

// The value at `index` into `v`: ERROR_NO_MORE_ITEMS past the end, or why it cannot be read (with
// its name in `v` when the store still knows it).
LONG ReadValueAt(HKEY key, DWORD index, Value* v) {
  DWORD size = 0;
  LONG rc = platform::RegEnumValue(key, index, &v->name, &v->type, nullptr, &size);
  do {
    if (rc != ERROR_SUCCESS) {
      return rc;
    }
    v->bytes.resize(size);
    // ERROR_MORE_DATA: another process made it longer meanwhile.
    rc = platform::RegEnumValue(key, index, &v->name, &v->type, reinterpret_cast<BYTE*>(v->bytes.data()), &size);
  } while (rc == ERROR_MORE_DATA);
  v->bytes.resize(size);
  return rc;
}

// The root of a key named in full ("HKEY_CURRENT_USER\\...").
HKEY RootOf(const std::string& keyName) {
  return keyName.rfind("HKEY_CURRENT_USER", 0) == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// The values of the key `keyName`. One that cannot be read is named on stderr, with what mends
// the store, and left out, the values behind it are read, and `complete` becomes false; with
// `unreadable`, those whose names can still be read go there instead, without a word.
std::vector<Value> ListValues(HKEY key, const std::string& keyName, bool& complete,
                              std::vector<std::string>* unreadable = nullptr) {
  std::vector<Value> values;
  for (DWORD i = 0, inARow = 0;; ++i) {
    Value v;
    const LONG rc = ReadValueAt(key, i, &v);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (rc == ERROR_SUCCESS) {
      values.push_back(std::move(v));
      inARow = 0;
      continue;
    }
    if (++inARow == kMaxUnreadableInARow) {
      complete = false;
      SayUnreadable(RootOf(keyName),
                    "the values of " + keyName + " from value number " + std::to_string(i + 2 - inARow) + " on", rc,
                    "They are left out. " + MendAdvice(RootOf(keyName)));
      break;
    }
    const bool named = !v.name.empty();
    if (unreadable != nullptr && named) {
      unreadable->push_back(v.name);
      continue;
    }
    complete = false;
    if (!named) {
      SayUnreadable(RootOf(keyName), "value number " + std::to_string(i + 1) + " of " + keyName, rc,
                    "It is left out; the other values follow. " + MendAdvice(RootOf(keyName)));
      continue;
    }
    SayUnreadable(RootOf(keyName), "the value \"" + v.name + "\" of " + keyName, rc,
                  "It is left out; the other values follow. " + DeleteAdvice(keyName, v.name));
  }
  return values;
}

// The names of the key's subkeys. When they cannot be listed, that is named on stderr and
// `complete` becomes false.
std::vector<std::string> ListSubkeys(HKEY key, const std::string& keyName, bool& complete) {
  std::vector<std::string> names;
  std::string name;
  LONG rc = ERROR_SUCCESS;
  for (DWORD i = 0; (rc = platform::RegEnumKeyEx(key, i, &name)) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
  }
  if (rc != ERROR_NO_MORE_ITEMS) {
    complete = false;
    SayUnreadable(RootOf(keyName), "the subkeys of " + keyName + " after the first " + std::to_string(names.size()),
                  rc, "They are left out. " + MendAdvice(RootOf(keyName)));
  }
  return names;
}

// Opens the subkey `name` of the key `keyName` to read it; one that cannot be opened is named on
// stderr and `complete` becomes false.
HKEY OpenSubkey(HKEY key, const std::string& keyName, const std::string& name, bool& complete) {
  HKEY child = nullptr;
  if (const LONG rc = platform::RegOpenKeyEx(key, name.c_str(), KEY_READ, &child); rc != ERROR_SUCCESS) {
    complete = false;
    SayUnreadable(RootOf(keyName), "the key " + Join(keyName, name), rc,
                  "It is left out. " + MendAdvice(RootOf(keyName)));
    return nullptr;
  }
  return child;
}

void PrintValue(const Value& v) {
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), TypeName(v.type),
              Display(v.type, v.bytes).c_str());
}

void Query(const Args& a, HKEY key, const std::string& path, bool& complete) {
  const std::string keyName = Join(a.rootName, path);
  std::printf("\n%s\n", keyName.c_str());
  for (const Value& v : ListValues(key, keyName, complete)) {
    PrintValue(v);
  }
  for (const std::string& name : ListSubkeys(key, keyName, complete)) {
    const std::string sub = Join(path, name);
    if (!a.recurse) {
      std::printf("%s\n", Join(a.rootName, sub).c_str());
      continue;
    }
    if (HKEY child = OpenSubkey(key, keyName, name, complete)) {
      Query(a, child, sub, complete);
      platform::RegCloseKey(child);
    }
  }
}

// The one value of /v or /ve.
int QueryValue(const Args& a, HKEY key, const std::string& path) {
  Value v;
  v.name = *a.value;
  DWORD size = 0;
  LONG rc = platform::RegQueryValueEx(key, v.name.c_str(), &v.type, nullptr, &size);
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {  // more data: made longer meanwhile
    v.bytes.resize(size);
    rc = platform::RegQueryValueEx(key, v.name.c_str(), &v.type, reinterpret_cast<BYTE*>(v.bytes.data()), &size);
    if (rc == ERROR_SUCCESS) {
      v.bytes.resize(size);
      std::printf("\n%s\n", Join(a.rootName, path).c_str());
      PrintValue(v);
      return 0;
    }
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    return Fail(rc, a.root);
  }
  const std::string keyName = Join(a.rootName, path);
  SayUnreadable(a.root, "the value \"" + v.name + "\" of " + keyName, rc,
                rc == ERROR_CANTREAD ? DeleteAdvice(keyName, v.name) : std::string());
  return 1;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

void Export(FILE* out, const Args& a, HKEY key, const std::string& path, bool& complete) {
  const std::string keyName = Join(a.rootName, path);
  std::fprintf(out, "\n[%s]\n", keyName.c_str());
  for (const Value& v : ListValues(key, keyName, complete)) {
    const std::string name = v.name.empty() ? "@" : Quote(v.name);
    const bool terminated = v.bytes.size() >= 2 && v.bytes.size() % 2 == 0 &&
                            v.bytes[v.bytes.size() - 1] == 0 && v.bytes[v.bytes.size() - 2] == 0;
    const std::string text = platform::Utf16LeBytesToUtf8(v.bytes.data(), v.bytes.size());
    if (v.type == REG_SZ && terminated && platform::Utf8ToUtf16LeBytes(text) == v.bytes) {
      std::fprintf(out, "%s=%s\n", name.c_str(), Quote(text).c_str());
    } else if (v.type == REG_DWORD && v.bytes.size() == 4) {
      std::fprintf(out, "%s=dword:%08x\n", name.c_str(), ToDword(v.bytes));
    } else if (v.type == REG_BINARY) {
      std::fprintf(out, "%s=hex:%s\n", name.c_str(), Hex(v.bytes, ",", false).c_str());
    } else {
      std::fprintf(out, "%s=hex(%x):%s\n", name.c_str(), v.type, Hex(v.bytes, ",", false).c_str());
    }
  }
  for (const std::string& name : ListSubkeys(key, keyName, complete)) {
    if (HKEY child = OpenSubkey(key, keyName, name, complete)) {
      Export(out, a, child, Join(path, name), complete);
      platform::RegCloseKey(child);
    }
  }
}

// Writes the export of `key` to the file of `a` (to stdout without one). A regular file is
// written whole or not at all: into a new file beside it that is renamed over it at the end, so
// that a failure (a full disk) leaves no file behind, and an older export as it was.
int ExportTo(const Args& a, HKEY key, bool& complete) {
  struct stat st {};
  const bool exists = !a.file.empty() && ::stat(a.file.c_str(), &st) == 0;
  std::string temp;
  FILE* out = stdout;
  if (exists && !S_ISREG(st.st_mode)) {
    out = std::fopen(a.file.c_str(), "w");  // a device or a pipe: nothing to rename over
  } else if (!a.file.empty()) {
    temp = a.file + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~mask);
      // Another user's export stays theirs where this process may give it to them.
      [[maybe_unused]] const int owned = exists ? ::fchown(fd, st.st_uid, st.st_gid) : 0;
      out = ::fdopen(fd, "w");
    } else {
      out = nullptr;
    }
  }
  int error = 0;
  if (out == nullptr) {
    error = errno;
  } else {
    errno = 0;
    std::fprintf(out, "Windows Registry Editor Version 5.00\n");
    Export(out, a, key, a.path, complete);
    if (std::fflush(out) != 0 || std::ferror(out) != 0 || (!temp.empty() && ::fsync(::fileno(out)) != 0)) {
      error = errno != 0 ? errno : EIO;
    }
    if (out != stdout && std::fclose(out) != 0 && error == 0) {
      error = errno;
    }
    if (error == 0 && !temp.empty() && ::rename(temp.c_str(), a.file.c_str()) != 0) {
      error = errno;
    }
  }
  if (error == 0) {
    return 0;
  }
  if (!temp.empty()) {
    ::unlink(temp.c_str());
  }
  std::fprintf(stderr, "ERROR: Cannot write %s: %s\n", a.file.empty() ? "the export" : a.file.c_str(),
               std::strerror(error));
  return 1;
}

// The text between the quotes at `pos` (which holds the opening quote), unescaped; `pos` ends
// behind the closing quote.
bool Unquote(const std::string& line, std::size_t& pos, std::string* text) {
  if (pos >= line.size() || line[pos] != '"') {
    return false;
  }
  text->clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\' && pos + 1 < line.size()) {
      c = line[++pos];
    }
    text->push_back(c);
  }
  return false;
}

bool ParseHexList(const std::string& text, std::string* bytes) {
  bytes->clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string pair = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (pair.empty() || pair.size() > 2 || *end != '\0' || v < 0) {
      return false;
    }
    bytes->push_back(static_cast<char>(v));
    if (comma == std::string::npos) {
      break;
    }
    pos = comma + 1;
  }
  return true;
}

// One "name"=data line of an export: the value's name, type and bytes.
bool ParseValueLine(const std::string& line, Value* v) {
  std::size_t pos = 0;
  if (line[0] == '@') {
    v->name.clear();
    pos = 1;
  } else if (!Unquote(line, pos, &v->name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') {
    return false;
  }
  const std::string data = line.substr(pos + 1);
  if (!data.empty() && data[0] == '"') {
    std::size_t at = 0;
    std::string text;
    if (!Unquote(data, at, &text) || at != data.size()) {
      return false;
    }
    v->type = REG_SZ;
    v->bytes = platform::Utf8ToUtf16LeBytes(text);
    return true;
  }
  if (data.rfind("dword:", 0) == 0) {
    const std::string digits = data.substr(6);
    char* end = nullptr;
    const unsigned long n = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || digits.size() > 8 || *end != '\0') {
      return false;
    }
    v->type = REG_DWORD;
    v->bytes.assign(4, '\0');
    for (int i = 0; i < 4; ++i) {
      v->bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return true;
  }
  if (data.rfind("hex:", 0) == 0) {
    v->type = REG_BINARY;
    return ParseHexList(data.substr(4), &v->bytes);
  }
  if (data.rfind("hex(", 0) == 0) {
    const std::size_t close = data.find("):");
    char* end = nullptr;
    const std::string type = data.substr(4, close == std::string::npos ? 0 : close - 4);
    v->type = static_cast<DWORD>(std::strtoul(type.c_str(), &end, 16));
    return !type.empty() && *end == '\0' && ParseHexList(data.substr(close + 2), &v->bytes);
  }
  return false;
}

int ImportFail(const std::string& file, int lineNumber, const std::string& line, const char* what) {
  std::fprintf(stderr, "ERROR: %s line %d: %s: %s\n", file.c_str(), lineNumber, what, line.c_str());
  return 1;
}

// Reads a file in the form Export writes: a header line, then "[ROOT\KEY]" lines, each followed
// by its values. Long hex data may go on over lines that end in a backslash.
int Import(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) {
    std::fprintf(stderr, "ERROR: Cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<std::string> lines;
  std::string current;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else if (c != '\r') {
      current.push_back(static_cast<char>(c));
    }
  }
  if (!current.empty()) {
    lines.push_back(current);
  }
  std::fclose(in);
  if (lines.empty() || lines[0] != "Windows Registry Editor Version 5.00") {
    return ImportFail(file, 1, lines.empty() ? std::string() : lines[0], "not an export of the settings store");
  }
  HKEY key = nullptr;
  HKEY keyRoot = nullptr;
  std::string keyPath;
  int result = 0;
  for (std::size_t i = 1; i < lines.size() && result == 0; ++i) {
    std::string line = lines[i];
    const int number = static_cast<int>(i + 1);
    while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      const std::string& next = lines[++i];
      line += next.substr(std::min(next.find_first_not_of(' '), next.size()));
    }
    if (line.empty() || line[0] == ';') {
      continue;
    }
    if (line[0] == '[') {
      if (key != nullptr) {
        platform::RegCloseKey(key);
        key = nullptr;
      }
      Args target;
      char* argv[] = {const_cast<char*>("qvreg"), const_cast<char*>("add"), nullptr};
      std::string name = line.substr(1, line.size() >= 2 && line.back() == ']' ? line.size() - 2 : 0);
      argv[2] = name.data();
      std::string fault;
      if (line.back() != ']' || !ParseArgs(3, argv, &target, &fault)) {
        result = ImportFail(file, number, line, "not a key of HKLM or HKCU");
        break;
      }
      keyRoot = target.root;
      keyPath = target.path;
      const LONG rc = platform::RegCreateKeyEx(target.root, target.path.c_str(), KEY_ALL_ACCESS, &key);
      if (rc != ERROR_SUCCESS) {
        ImportFail(file, number, line, "cannot create the key");
        result = Fail(rc, target.root);
      }
      continue;
    }
    Value v;
    if (!ParseValueLine(line, &v)) {
      result = ImportFail(file, number, line, "not a value");
    } else if (key == nullptr) {
      result = ImportFail(file, number, line, "a value before any key");
    } else if (const LONG rc = SetValue(keyRoot, keyPath, key, v.name, v.type, v.bytes); rc != ERROR_SUCCESS) {
      ImportFail(file, number, line, "cannot write the value");
      result = Fail(rc, keyRoot);
    }
  }
  if (key != nullptr) {
    platform::RegCloseKey(key);
  }
  if (result == 0) {
    std::printf("The operation completed successfully.\n");
  }
  return result;
}

// Deletes the subkey `name` of the key `parentName` with everything below it.
LONG DeleteTree(HKEY parent, const std::string& parentName, const std::string& name) {
  HKEY key = nullptr;
  LONG rc = platform::RegOpenKeyEx(parent, name.c_str(), KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  const std::string keyName = Join(parentName, name);
  bool complete = true;
  for (const std::string& child : ListSubkeys(key, keyName, complete)) {
    if ((rc = DeleteTree(key, keyName, child)) != ERROR_SUCCESS) {
      break;
    }
  }
  platform::RegCloseKey(key);
  if (rc == ERROR_SUCCESS && !complete) {
    rc = ERROR_CANTREAD;  // Subkeys that could not be listed stay, and so does the key.
  }
  return rc == ERROR_SUCCESS ? platform::RegDeleteKey(parent, name.c_str()) : rc;
}

int Run(const Args& a) {
  if (a.command == "add") {
    std::string bytes;
    if (a.value && !EncodeData(a, &bytes)) {
      std::fprintf(stderr, "ERROR: Invalid data for %s.\n", TypeName(a.type));
      return 1;
    }
    HKEY key = nullptr;
    LONG rc = platform::RegCreateKeyEx(a.root, a.path.c_str(), KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc, a.root);
    }
    if (a.value) {
      rc = SetValue(a.root, a.path, key, *a.value, a.type, bytes);
    }
    platform::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc, a.root);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  if (a.command == "delete") {
    LONG rc = ERROR_SUCCESS;
    bool complete = true;
    if (a.value || a.allValues) {
      HKEY key = nullptr;
      rc = platform::RegOpenKeyEx(a.root, a.path.c_str(), KEY_ALL_ACCESS, &key);
      if (rc == ERROR_SUCCESS) {
        if (a.value) {
          rc = DeleteValue(a.root, a.path, key, *a.value);
        } else {
          // Values that cannot be read are deleted too: that mends the store where they lay.
          std::vector<std::string> names;
          for (const Value& v : ListValues(key, Join(a.rootName, a.path), complete, &names)) {
            names.push_back(v.name);
          }
          for (const std::string& name : names) {
            if ((rc = DeleteValue(a.root, a.path, key, name)) != ERROR_SUCCESS) {
              break;
            }
          }
        }
        platform::RegCloseKey(key);
      }
    } else if (a.path.empty()) {
      rc = ERROR_ACCESS_DENIED;  // A root stays.
    } else {
      rc = DeleteTree(a.root, a.rootName, a.path);
    }
    if (rc != ERROR_SUCCESS) {
      return Fail(rc, a.root);
    }
    if (!complete) {
      return kExitUnreadable;
    }
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  if (a.command == "import") {
    return Import(a.file);
  }
  if (a.command == "query" || a.command == "export") {
    HKEY key = nullptr;
    const LONG rc = platform::RegOpenKeyEx(a.root, a.path.c_str(), KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc, a.root);
    }
    int result = 0;
    bool complete = true;
    if (a.command == "query" && a.value) {
      result = QueryValue(a, key, a.path);
    } else if (a.command == "query") {
      Query(a, key, a.path, complete);
    } else {
      result = ExportTo(a, key, complete);
    }
    platform::RegCloseKey(key);
    return result == 0 && !complete ? kExitUnreadable : result;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string fault;
  if (!ParseArgs(argc, argv, &a, &fault)) {
    return Usage(fault);
  }
  return Run(a);
}
