#include "platform/print/HeldJobRecords.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/store/Registry.h"
#include "platform/system/File.h"

namespace platform {

namespace {

constexpr std::size_t kTokenBytes = 16;
// A record is four short lines; anything longer is no record of ours.
constexpr std::size_t kRecordLimit = 4096;

std::string Cause(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Makes the folders of `path` that are missing, each only its owner's.
bool MakeFolders(const std::string& path, int& error) {
  for (std::size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno;
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

}  // namespace

std::string HeldJobRecords::DefaultDirectory() {
  const std::string store = RegistryUserDatabasePath();
  return store.substr(0, store.rfind('/')) + "/held-jobs";
}

bool HeldJobRecords::IsToken(std::string_view mark) {
  if (mark.size() != 2 * kTokenBytes) return false;
  for (const char c : mark)
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  return true;
}

bool HeldJobRecords::Prepare(std::string& error) const {
  int why = 0;
  if (m_directory.empty() || m_directory[0] != '/') {
    error = "no folder for the records of held jobs (" + m_directory + ")";
    return false;
  }
  if (!MakeFolders(m_directory, why)) {
    error = Cause(m_directory, why);
    return false;
  }
  struct stat st {};
  if (::lstat(m_directory.c_str(), &st) != 0) {
    error = Cause(m_directory, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = m_directory + ": not a folder of this account's own";
    return false;
  }
  // What it holds is for this account alone.
  if ((st.st_mode & 077) != 0 && ::chmod(m_directory.c_str(), 0700) != 0) {
    error = Cause(m_directory, errno);
    return false;
  }
  return true;
}

std::string HeldJobRecords::Add(const std::string& printer, const std::string& owner, std::string& error) const {
  if (!Prepare(error)) return {};
  unsigned char random[kTokenBytes];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    error = std::string("no random token: ") + std::strerror(errno);
    return {};
  }
  std::string token;
  static const char kDigits[] = "0123456789abcdef";
  for (const unsigned char byte : random) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  // Written under another name and put in place whole: a record is never seen half written.
  const std::string path = m_directory + '/' + token;
  const std::string temp = m_directory + "/." + token;
  File file = File::Open(temp, File::Mode::CreateNew, 0600);
  const std::string text = m_program + '\n' + ProcessRun::Current().Text() + '\n' + printer + '\n' + owner + '\n';
  // Not flushed to the disk: the job's start must not wait for the disk on a busy machine. A
  // record that a crash of the machine loses leaves its job held, as a record that could not be
  // written does.
  if (!file || !file.WriteAll(text) || !file.Close()) {
    error = Cause(temp, file.Error());
    RemoveFile(temp);
    return {};
  }
  if (!RenameFile(temp, path)) {
    error = Cause(path, errno);
    RemoveFile(temp);
    return {};
  }
  return token;
}

void HeldJobRecords::Remove(std::string_view token) const {
  if (IsToken(token)) RemoveFile(m_directory + '/' + std::string(token));
}

std::optional<HeldJobRecord> HeldJobRecords::Find(std::string_view token) const {
  if (!IsToken(token)) return std::nullopt;
  File file = File::Open(m_directory + '/' + std::string(token), File::Mode::Read);
  std::string text;
  if (!file || !file.IsRegularFile() || !file.ReadAll(text, kRecordLimit) || text.size() > kRecordLimit)
    return std::nullopt;
  std::istringstream lines(text);
  HeldJobRecord record;
  std::string run;
  if (!std::getline(lines, record.program) || !std::getline(lines, run) || !std::getline(lines, record.printer) ||
      !std::getline(lines, record.owner))
    return std::nullopt;
  std::optional<ProcessRun> parsed = ProcessRun::Parse(run);
  if (!parsed || record.program.empty() || record.printer.empty()) return std::nullopt;
  record.run = std::move(*parsed);
  return record;
}

void HeldJobRecords::RemoveEndedExcept(const std::set<std::string>& kept) const {
  DIR* folder = ::opendir(m_directory.c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string token = entry->d_name;
    if (!IsToken(token) || kept.count(token) != 0) continue;
    const std::optional<HeldJobRecord> record = Find(token);
    // A record that cannot be read is no run's that could still use it.
    if (!record || record->run.HasEnded()) Remove(token);
  }
  ::closedir(folder);
}

}  // namespace platform
