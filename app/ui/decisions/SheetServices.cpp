/*
 * Decides the restricted-user rule: the admin-only flag, read under the configuration lock, and no
 * administrator.
 */
#include "app/ui/decisions/SheetServices.h"

bool SheetServices::RestrictedUser() {
  bool adminOnly;
  {
    std::lock_guard<std::recursive_mutex> lock(config.Lock());
    adminOnly = config.Values().m_bAdminOnly != FALSE;
  }
  return adminOnly && !core.IsAdmin();
}
