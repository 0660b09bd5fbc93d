/*
 * Wraps one descriptor with the path it was opened by and the errno of its last failure; the
 * static makers return a File whether or not they succeeded, so callers check IsOpen and Error.
 * Member failures go through Fail, which records errno and returns false, letting calls end in `==
 * 0 || Fail()`. Free functions cover deleting, renaming, probing and creating paths.
 */
#include "platform/system/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system/TempDir.h"

namespace platform {

namespace {

// Indexed by the Mode value, so the rows must stay in the enum's order; O_NOFOLLOW makes a link as
// the last name component fail with ELOOP.
constexpr int kOpenFlags[] = {
    O_RDONLY | O_NOFOLLOW | O_CLOEXEC,
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
    O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
};

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)), m_error(other.m_error) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
    m_error = other.m_error;
  }
  return *this;
}

File File::Open(const std::string& path, Mode mode, unsigned permissions) {
  const int fd = ::open(path.c_str(), kOpenFlags[static_cast<int>(mode)], static_cast<mode_t>(permissions));
  // Built even when open failed, so the path and error travel with the result.
  File file(fd, path);
  if (fd < 0) {
    file.m_error = errno;
    return file;
  }
  if (mode == Mode::Append) {
    // Files that are appended to may lie in directories others can write to.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      // Returning a fresh object lets `file` close the descriptor already opened as it goes out of
      // scope.
      File refused(-1, path);
      refused.m_error = EPERM;
      return refused;
    }
  }
  return file;
}

File File::CreateUnique(const std::string& prefix) {
  std::string name = prefix + "XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    File failed(-1, prefix);
    failed.m_error = errno;
    return failed;
  }
  File file(fd, name);
  // Exactly owner read and write, whatever the umask left of it.
  file.SetPermissions(0600);
  return file;
}

File File::CreateTemp(const std::string& namePrefix) {
  const std::string directory = GetClientTempPath();
  if (directory.empty()) {
    File failed(-1, namePrefix);
    failed.m_error = ENOENT;
    return failed;
  }
  return CreateUnique(directory + namePrefix);
}

bool File::Fail() {
  m_error = errno;
  return false;
}

bool File::WriteAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(m_fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail();
    // A write of 0 bytes is taken as EIO so the loop cannot spin forever.
    if (n == 0) {
      m_error = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long long File::Read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(m_fd, data, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Fail();
      return -1;
    }
  }
}

long long File::ReadFull(void* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long long n = Read(static_cast<char*>(data) + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(got);
}

bool File::ReadAll(std::string& out, std::size_t limit) {
  char buffer[4096];
  // The check comes before each read of up to 4096 bytes, so `out` may end up to 4096 bytes past
  // `limit`; bytes already in `out` count too, and limit 0 with an empty `out` still reads one
  // block.
  while (out.size() <= limit) {
    const long long n = Read(buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

long long File::Size() {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) {
    Fail();
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

bool File::IsRegularFile() {
  struct stat st {};
  // A failed fstat and a non-regular file both give false; only the first sets Error().
  if (::fstat(m_fd, &st) != 0) return Fail();
  return S_ISREG(st.st_mode);
}

bool File::SetPermissions(unsigned permissions) {
  return ::fchmod(m_fd, static_cast<mode_t>(permissions)) == 0 || Fail();
}

bool File::Sync() { return ::fsync(m_fd) == 0 || Fail(); }

bool File::Close() {
  if (m_fd < 0) return true;
  const int rc = ::close(std::exchange(m_fd, -1));
  return rc == 0 || Fail();
}

bool RemoveFile(const std::string& path, int* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (error != nullptr) *error = errno;
  return false;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool PathExists(const std::string& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (error != nullptr) *error = errno;
  return false;
}

bool CreatePrivateDirectory(const std::string& path, int* error) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (error != nullptr) *error = errno;
  return false;
}

bool IsWritableDirectory(const std::string& path, int* error) {
  struct stat st {};
  int why = 0;
  if (::stat(path.c_str(), &st) != 0)
    why = errno;
  else if (!S_ISDIR(st.st_mode))
    why = ENOTDIR;
  else if (::access(path.c_str(), W_OK) != 0)
    why = errno;
  if (why != 0 && error != nullptr) *error = why;
  return why == 0;
}

long long FreeDiskSpace(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return -1;
  // Free blocks for unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

}  // namespace platform
