// Files on disk: an open file that closes itself, temporary files in the client's own directory,
// and the few path operations the client needs. Every descriptor is closed on exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

class File {
 public:
  enum class Mode {
    Read,       // an existing file, not a link, for reading
    CreateNew,  // a new file, for writing; fails with EEXIST when the name is taken (even by a link)
    Replace,    // a new or emptied file, not a link, for writing
    Append,     // a new or existing regular file of the process's own user, never through a link
                // (ELOOP) and never another user's file or a non-regular one (EPERM); every write
                // at its end, so that whole writes of several processes do not mix
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; `permissions` apply to a file that is created. On failure the result is not
  // open and Error() tells why.
  static File Open(const std::string& path, Mode mode, unsigned permissions = 0600);
  // Creates a new file of mode 0600 named `prefix` followed by six random characters.
  static File CreateUnique(const std::string& prefix);
  // CreateUnique in the client's own directory (GetClientTempPath), the name starting with
  // `namePrefix`. Fails with ENOENT when that directory cannot be had.
  static File CreateTemp(const std::string& namePrefix);

  bool IsOpen() const { return m_fd >= 0; }
  explicit operator bool() const { return IsOpen(); }
  const std::string& Path() const { return m_path; }
  // The error number of the last failed operation (0 when none failed).
  int Error() const { return m_error; }

  // Writes every byte, resuming after interruptions and partial writes.
  bool WriteAll(const void* data, std::size_t size);
  bool WriteAll(const std::string& data) { return WriteAll(data.data(), data.size()); }
  // Reads at most `size` bytes: the count read, 0 at the end of the file, -1 on an error.
  long long Read(void* data, std::size_t size);
  // Fills `data` completely unless the file ends first: the count read, -1 on an error.
  long long ReadFull(void* data, std::size_t size);
  // Appends the rest of the file to `out`, stopping once `out` holds more than `limit` bytes.
  bool ReadAll(std::string& out, std::size_t limit);
  // The file's size, or -1 when it cannot be read.
  long long Size();
  bool IsRegularFile();
  // Sets the permission bits (the umask does not apply).
  bool SetPermissions(unsigned permissions);
  // Flushes the file's data to the disk.
  bool Sync();
  // Closes the file; false when the system reported an error on closing (unwritten data).
  bool Close();

 private:
  File(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  bool Fail();

  int m_fd = -1;
  std::string m_path;
  int m_error = 0;
};

// Deletes a file. True when it is gone, also when there was none; otherwise `error` (when given)
// receives the error number.
bool RemoveFile(const std::string& path, int* error = nullptr);
// Renames a file, replacing the target.
bool RenameFile(const std::string& from, const std::string& to);
// Whether anything (a file, a directory, a link even when it dangles) has this name.
bool PathExists(const std::string& path, int* error = nullptr);
// Creates the directory `path`, only its owner's (mode 0700). True when it was created; otherwise
// `error` (when given) receives the error number (EEXIST: something has that name already).
bool CreatePrivateDirectory(const std::string& path, int* error = nullptr);
// Whether `path` is a directory that the process may create files in; `error` receives why not.
bool IsWritableDirectory(const std::string& path, int* error = nullptr);
// Bytes that an unprivileged process may still write on the file system of `path`; -1 when the
// file system cannot be asked.
long long FreeDiskSpace(const std::string& path);

}  // namespace platform
