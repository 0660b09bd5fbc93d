// The attributes every program this process starts is started with: no signal blocked and every
// signal at its default. The service blocks its stop signals (they are read from a descriptor)
// and ignores the hang-up; a program it starts must not inherit either, or it could be neither
// stopped nor hung up.
#pragma once

#include <spawn.h>

namespace platform {

class SpawnAttributes {
 public:
  // `extraFlags`: further POSIX_SPAWN_* flags (POSIX_SPAWN_SETSID for a session of its own).
  explicit SpawnAttributes(short extraFlags = 0);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* Get() const { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes;
};

}  // namespace platform
