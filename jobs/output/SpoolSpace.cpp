/*
 * Tracks the disk space promised to spool jobs that extract into a directory. Reserve adds a job
 * to the shared state only when the request fits both the limit and the disk's free space. Grow
 * enlarges the job under the same test, AddFile records the files it writes, and Release or the
 * destructor drops it. Each test fills a Room with the figures it used, so a refusal can be
 * described.
 */
#include "jobs/output/SpoolSpace.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/system/File.h"

namespace {

// id identifies the reservation, bytes is the total promised so far, and files are the paths whose
// current sizes count as already written.
struct Job {
  std::uint64_t id = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> files;
};

// Bytes the job has written into its files so far.
std::uint64_t WrittenBy(const Job& job) {
  std::uint64_t written = 0;
  for (const std::string& path : job.files) {
    platform::File file = platform::File::Open(path, platform::File::Mode::Read);
    const long long size = file ? file.Size() : -1;
    if (size > 0) written += static_cast<std::uint64_t>(size);
  }
  return written;
}

}  // namespace

struct CSpoolSpace::Reservation::State {
  std::mutex lock;
  std::uint64_t nextId = 1;
  std::vector<Job> jobs;

  Job* Find(std::uint64_t id) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [id](const Job& job) { return job.id == id; });
    return it != jobs.end() ? &*it : nullptr;
  }
  std::uint64_t Reserved() const {
    std::uint64_t total = 0;
    for (const Job& job : jobs) total += job.bytes;
    return total;
  }
  // Called with the lock held.
  bool Grow(Job& job, const std::string& directory, std::uint64_t bytes, std::uint64_t limit, Room& room) {
    room = Room{};
    room.wanted = bytes;
    room.limit = limit;
    room.reserved = Reserved();
    room.directory = directory;
    room.freeBytes = platform::FreeDiskSpace(directory);
    // Each job adds its promise minus what its files already hold, floored at zero, since bytes
    // already on disk are no longer in freeBytes. For example, 100 MB promised with 30 MB written
    // adds 70 MB.
    for (const Job& other : jobs) room.unwritten += other.bytes - std::min(other.bytes, WrittenBy(other));
    if (!room.Fits()) return false;
    job.bytes += bytes;
    return true;
  }
};

// Checking wanted <= limit first keeps limit - wanted from wrapping. With limit 100 and wanted 120
// the test fails at once; reserved + wanted could instead overflow.
bool CSpoolSpace::Room::WithinLimit() const { return wanted <= limit && reserved <= limit - wanted; }

bool CSpoolSpace::Room::Fits() const {
  // A file system that cannot be asked bounds nothing; the limit still does.
  return WithinLimit() &&
         (freeBytes < 0 || static_cast<std::uint64_t>(freeBytes) >= kFreeSpaceMargin + unwritten + wanted);
}

std::string CSpoolSpace::Room::Describe() const {
  char text[768];
  std::snprintf(text, sizeof text,
                "%llu bytes do not fit %s: \"SpoolExtractLimit\" allows %llu bytes, %llu of them held by spool "
                "jobs; <%s> has %lld bytes free, %llu of them promised to spool jobs and %llu kept spare",
                static_cast<unsigned long long>(wanted), WithinLimit() ? "into the free space" : "within the limit",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(reserved),
                directory.c_str(), freeBytes, static_cast<unsigned long long>(unwritten),
                static_cast<unsigned long long>(kFreeSpaceMargin));
  return text;
}

CSpoolSpace::Reservation::~Reservation() { Release(); }

CSpoolSpace::Reservation& CSpoolSpace::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    // Moving the shared_ptr leaves the other reservation without state, so its own Release and
    // destructor do nothing.
    m_state = std::move(other.m_state);
    m_id = other.m_id;
    m_directory = std::move(other.m_directory);
  }
  return *this;
}

bool CSpoolSpace::Reservation::Grow(std::uint64_t bytes, std::uint64_t limit, Room& room) {
  if (!m_state) return false;
  std::lock_guard<std::mutex> lock(m_state->lock);
  Job* job = m_state->Find(m_id);
  return job != nullptr && m_state->Grow(*job, m_directory, bytes, limit, room);
}

void CSpoolSpace::Reservation::AddFile(const std::string& path) {
  if (!m_state) return;
  std::lock_guard<std::mutex> lock(m_state->lock);
  if (Job* job = m_state->Find(m_id)) job->files.push_back(path);
}

void CSpoolSpace::Reservation::Release() {
  if (!m_state) return;
  {
    std::lock_guard<std::mutex> lock(m_state->lock);
    std::erase_if(m_state->jobs, [this](const Job& job) { return job.id == m_id; });
  }
  // With the state reset, a second Release, or the destructor after one, does nothing.
  m_state.reset();
}

CSpoolSpace::CSpoolSpace() : m_state(std::make_shared<Reservation::State>()) {}

CSpoolSpace::Reservation CSpoolSpace::Reserve(const std::string& directory, std::uint64_t bytes,
                                              std::uint64_t limit, Room& room) {
  std::lock_guard<std::mutex> lock(m_state->lock);
  Job job;
  job.id = m_state->nextId++;
  // The job is grown before it joins jobs, so Reserved and unwritten cover only the other jobs. On
  // refusal an empty Reservation is returned and room says why.
  if (!m_state->Grow(job, directory, bytes, limit, room)) return {};
  m_state->jobs.push_back(job);
  return Reservation(m_state, job.id, directory);
}
