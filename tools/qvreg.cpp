// qvreg: reads and writes the client's settings store from the command line.
//
//   qvreg query  ROOT\KEY [/v NAME | /ve] [/s]
//   qvreg add    ROOT\KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEPARATOR]
//   qvreg delete ROOT\KEY [/v NAME | /ve | /va]
//   qvreg export ROOT\KEY [FILE]
//
// ROOT is HKLM (HKEY_LOCAL_MACHINE) or HKCU (HKEY_CURRENT_USER). TYPE is REG_SZ, REG_EXPAND_SZ,
// REG_DWORD (decimal or 0x hexadecimal), REG_BINARY (hex digits) or REG_MULTI_SZ (strings
// separated by "\0" or by the /se separator); the "REG_" may be left out. Deleting a key deletes
// everything below it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

int Usage() {
  std::fprintf(stderr,
               "usage: qvreg query  ROOT\\KEY [/v NAME | /ve] [/s]\n"
               "       qvreg add    ROOT\\KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/se SEP]\n"
               "       qvreg delete ROOT\\KEY [/v NAME | /ve | /va]\n"
               "       qvreg export ROOT\\KEY [FILE]\n"
               "ROOT: HKLM or HKCU. TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, "
               "REG_MULTI_SZ\n");
  return 2;
}

int Fail(LONG error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      std::fprintf(stderr, "ERROR: Access is denied.\n");
      break;
    case ERROR_FILE_NOT_FOUND:
      std::fprintf(stderr, "ERROR: The system was unable to find the specified registry key or value.\n");
      break;
    default:
      std::fprintf(stderr, "ERROR: The operation failed with error %d.\n", error);
      break;
  }
  return 1;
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
               {"BINARY", REG_BINARY}, {"MULTI_SZ", REG_MULTI_SZ},   {"NONE", REG_NONE}};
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
    default: return "REG_UNKNOWN";
  }
}

bool ParseArgs(int argc, char** argv, Args* a) {
  if (argc < 3) {
    return false;
  }
  a->command = argv[1];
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
    return false;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool hasNext = i + 1 < argc;
    const std::string o = Upper(opt);
    if (o == "/V" && hasNext) {
      a->value = argv[++i];
    } else if (o == "/VE") {
      a->value = "";
    } else if (o == "/VA") {
      a->allValues = true;
    } else if (o == "/S") {
      a->recurse = true;
    } else if (o == "/T" && hasNext) {
      if (!ParseType(argv[++i], &a->type)) {
        return false;
      }
    } else if (o == "/D" && hasNext) {
      a->data = argv[++i];
    } else if (o == "/SE" && hasNext) {
      a->separator = argv[++i];
    } else if (o == "/F") {
      // Never asks anyway.
    } else if (a->command == "export" && a->file.empty() && opt[0] != '/') {
      a->file = opt;
    } else {
      return false;
    }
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
    case REG_DWORD: {
      char* end = nullptr;
      errno = 0;
      const unsigned long v = std::strtoul(a.data.empty() ? "0" : a.data.c_str(), &end, 0);
      if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFul) {
        return false;
      }
      const DWORD d = static_cast<DWORD>(v);
      bytes->assign(4, '\0');
      for (int i = 0; i < 4; ++i) {
        (*bytes)[i] = static_cast<char>((d >> (8 * i)) & 0xFF);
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

DWORD ToDword(const std::string& bytes) {
  DWORD d = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    d |= static_cast<DWORD>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return d;
}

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
    default:
      return Hex(bytes, "", true);
  }
}

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string bytes;
};

std::vector<Value> ListValues(HKEY key) {
  std::vector<Value> values;
  for (DWORD i = 0;; ++i) {
    Value v;
    DWORD size = 0;
    if (platform::RegEnumValue(key, i, &v.name, &v.type, nullptr, &size) != ERROR_SUCCESS) {
      break;
    }
    v.bytes.resize(size);
    if (platform::RegEnumValue(key, i, &v.name, &v.type,
                               reinterpret_cast<BYTE*>(v.bytes.data()), &size) != ERROR_SUCCESS) {
      break;
    }
    v.bytes.resize(size);
    values.push_back(std::move(v));
  }
  return values;
}

std::vector<std::string> ListSubkeys(HKEY key) {
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; platform::RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
  }
  return names;
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; }

void PrintValue(const Value& v) {
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), TypeName(v.type),
              Display(v.type, v.bytes).c_str());
}

int Query(const Args& a, HKEY key, const std::string& path) {
  if (a.value) {
    Value v;
    v.name = *a.value;
    DWORD size = 0;
    LONG rc = platform::RegQueryValueEx(key, a.value->c_str(), &v.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      v.bytes.resize(size);
      rc = platform::RegQueryValueEx(key, a.value->c_str(), &v.type,
                                     reinterpret_cast<BYTE*>(v.bytes.data()), &size);
    }
    if (rc != ERROR_SUCCESS) {
      return Fail(rc);
    }
    v.bytes.resize(size);
    std::printf("\n%s\n", Join(a.rootName, path).c_str());
    PrintValue(v);
    return 0;
  }
  std::printf("\n%s\n", Join(a.rootName, path).c_str());
  for (const Value& v : ListValues(key)) {
    PrintValue(v);
  }
  for (const std::string& name : ListSubkeys(key)) {
    const std::string sub = Join(path, name);
    if (!a.recurse) {
      std::printf("%s\n", Join(a.rootName, sub).c_str());
      continue;
    }
    HKEY child = nullptr;
    if (platform::RegOpenKeyEx(key, name.c_str(), KEY_READ, &child) == ERROR_SUCCESS) {
      Query(a, child, sub);
      platform::RegCloseKey(child);
    }
  }
  return 0;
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

void Export(FILE* out, const Args& a, HKEY key, const std::string& path) {
  std::fprintf(out, "\n[%s]\n", Join(a.rootName, path).c_str());
  for (const Value& v : ListValues(key)) {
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
  for (const std::string& name : ListSubkeys(key)) {
    HKEY child = nullptr;
    if (platform::RegOpenKeyEx(key, name.c_str(), KEY_READ, &child) == ERROR_SUCCESS) {
      Export(out, a, child, Join(path, name));
      platform::RegCloseKey(child);
    }
  }
}

LONG DeleteTree(HKEY parent, const std::string& name) {
  HKEY key = nullptr;
  LONG rc = platform::RegOpenKeyEx(parent, name.c_str(), KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  for (const std::string& child : ListSubkeys(key)) {
    if ((rc = DeleteTree(key, child)) != ERROR_SUCCESS) {
      break;
    }
  }
  platform::RegCloseKey(key);
  return rc == ERROR_SUCCESS ? platform::RegDeleteKey(parent, name.c_str()) : rc;
}

int Run(const Args& a) {
  if (a.command == "add") {
    std::string bytes;
    if (!EncodeData(a, &bytes)) {
      std::fprintf(stderr, "ERROR: Invalid data for %s.\n", TypeName(a.type));
      return 1;
    }
    HKEY key = nullptr;
    LONG rc = platform::RegCreateKeyEx(a.root, a.path.c_str(), KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc);
    }
    if (a.value) {
      rc = platform::RegSetValueEx(key, a.value->c_str(), a.type,
                                   reinterpret_cast<const BYTE*>(bytes.data()),
                                   static_cast<DWORD>(bytes.size()));
    }
    platform::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  if (a.command == "delete") {
    LONG rc = ERROR_SUCCESS;
    if (a.value || a.allValues) {
      HKEY key = nullptr;
      rc = platform::RegOpenKeyEx(a.root, a.path.c_str(), KEY_ALL_ACCESS, &key);
      if (rc == ERROR_SUCCESS) {
        if (a.value) {
          rc = platform::RegDeleteValue(key, a.value->c_str());
        } else {
          for (const Value& v : ListValues(key)) {
            if ((rc = platform::RegDeleteValue(key, v.name.c_str())) != ERROR_SUCCESS) {
              break;
            }
          }
        }
        platform::RegCloseKey(key);
      }
    } else if (a.path.empty()) {
      rc = ERROR_ACCESS_DENIED;  // A root stays.
    } else {
      rc = DeleteTree(a.root, a.path);
    }
    if (rc != ERROR_SUCCESS) {
      return Fail(rc);
    }
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  if (a.command == "query" || a.command == "export") {
    HKEY key = nullptr;
    const LONG rc = platform::RegOpenKeyEx(a.root, a.path.c_str(), KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      return Fail(rc);
    }
    int result = 0;
    if (a.command == "query") {
      result = Query(a, key, a.path);
    } else {
      FILE* out = a.file.empty() ? stdout : std::fopen(a.file.c_str(), "w");
      if (out == nullptr) {
        std::fprintf(stderr, "ERROR: Cannot write %s.\n", a.file.c_str());
        result = 1;
      } else {
        std::fprintf(out, "Windows Registry Editor Version 5.00\n");
        Export(out, a, key, a.path);
        if (out != stdout && std::fclose(out) != 0) {
          result = 1;
        }
      }
    }
    platform::RegCloseKey(key);
    return result;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, &a)) {
    return Usage();
  }
  return Run(a);
}
