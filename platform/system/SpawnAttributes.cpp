/*
 * Prepares posix_spawn attributes that give a started program no blocked signal and every signal
 * at its default action; the object owns the attributes and destroys them.
 */
#include "platform/system/SpawnAttributes.h"

#include <signal.h>

namespace platform {

SpawnAttributes::SpawnAttributes(short extraFlags) {
  posix_spawnattr_init(&m_attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&m_attributes, &none);
  posix_spawnattr_setsigdefault(&m_attributes, &all);
  // The two sets take effect only because their flags are set here; extraFlags are added to these
  // flags and never replace them.
  posix_spawnattr_setflags(&m_attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }

}  // namespace platform
