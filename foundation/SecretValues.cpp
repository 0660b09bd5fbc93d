/*
 * Keeps named 32-bit values in a text file of name=value lines beside the registry database of the
 * chosen root. Every Read, Write and Remove loads the whole file first. Write and Remove then
 * store the whole map again through a temporary file that is renamed over the old one, so a reader
 * finds either the old file or the new one.
 */
#include "foundation/SecretValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/store/Registry.h"

namespace {

// Load treats a file larger than this as empty and still succeeds.
constexpr size_t kMaxFileSize = 64 * 1024;

// Loops because write may accept fewer bytes than asked; any error, EINTR included, ends it with
// false.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string CSecretValues::PathForStore(int root) {
  // Root 1 selects the machine database; every other value selects the user's.
  return (root == 1 ? platform::RegistryMachineDatabasePath() : platform::RegistryUserDatabasePath()) +
         ".secrets";
}

bool CSecretValues::Load(std::map<std::string, std::string>& values) const {
  values.clear();
  // A missing file fails here with the map already cleared; O_NOFOLLOW refuses a symbolic link at
  // the path.
  int fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFileSize) {
    char buffer[4096];
    ssize_t n;
    // The size is checked before each append, so a file that grew after fstat can still end up one
    // 4096-byte read past the limit.
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 && data.size() <= kMaxFileSize) {
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    std::string line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? data.size() : end + 1;
    // A line without '=' or one that starts with '=' is skipped. The value runs to the line's end,
    // so "a=b=c" gives a the value "b=c", and a later duplicate name overwrites the earlier one.
    size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return true;
}

bool CSecretValues::Store(const std::map<std::string, std::string>& values) const {
  std::string data;
  for (const auto& [name, value] : values) {
    data += name + "=" + value + "\n";
  }
  std::string temp = m_path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    return false;
  }
  // fsync comes before the rename so that the data is on disk before the final name points at it.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // On any failure the temporary file is removed and the old file stays as it was.
  if (!ok || ::rename(temp.c_str(), m_path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool CSecretValues::Read(const std::string& name, DWORD* value) const {
  std::map<std::string, std::string> values;
  if (value == nullptr || !Load(values)) {
    return false;
  }
  auto it = values.find(name);
  // At most 10 digits, because the largest DWORD, 4294967295, has 10; the range check below
  // rejects larger 10-digit numbers such as 9999999999.
  if (it == values.end() || it->second.empty() || it->second.size() > 10) {
    return false;
  }
  char* end = nullptr;
  unsigned long long n = std::strtoull(it->second.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || n > 0xFFFFFFFFull) {
    return false;
  }
  *value = static_cast<DWORD>(n);
  return true;
}

bool CSecretValues::Write(const std::string& name, DWORD value) {
  std::map<std::string, std::string> values;
  // A failed load, such as when no file exists yet, leaves an empty map, so the first Write
  // creates the file.
  Load(values);
  values[name] = std::to_string(value);
  return Store(values);
}

bool CSecretValues::Remove(const std::string& name) {
  std::map<std::string, std::string> values;
  // A missing file or name counts as removed and writes nothing.
  if (!Load(values) || values.erase(name) == 0) {
    return true;
  }
  return Store(values);
}
