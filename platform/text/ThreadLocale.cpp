/*
 * Switches only the calling thread to the environment's LC_CTYPE via newlocale and uselocale, and
 * restores the earlier thread locale when the object is destroyed.
 */
#include "platform/text/ThreadLocale.h"

#include <langinfo.h>
#include <locale.h>

namespace platform {

ThreadCtypeLocale::ThreadCtypeLocale() {
  locale_t base = duplocale(LC_GLOBAL_LOCALE);
  // On failure newlocale leaves base alive, so base is freed here; on success base belongs to
  // user.
  locale_t user = base != nullptr ? newlocale(LC_CTYPE_MASK, "", base) : nullptr;
  if (user == nullptr) {
    if (base != nullptr) freelocale(base);
    const char* name = setlocale(LC_CTYPE, nullptr);
    m_name = name != nullptr ? name : "";
    return;
  }
  m_locale = user;
  m_previous = uselocale(user);
  const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_CTYPE), user);
  m_name = name != nullptr ? name : "";
}

ThreadCtypeLocale::~ThreadCtypeLocale() {
  if (m_locale == nullptr) return;
  uselocale(static_cast<locale_t>(m_previous));
  freelocale(static_cast<locale_t>(m_locale));
}

}  // namespace platform
