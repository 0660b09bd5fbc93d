/*
 * Compares, persists and archives one connection setting: a mode, the service fields in m_ConnSvc
 * and a keep-alive value. IsDifferent decides whether two settings differ, SaveToRegistry writes
 * the service fields and mode as named profile values, and Serialize stores or loads everything
 * through an archive in one fixed order.
 */
#include "foundation/config/QVConnInfo.h"

#include "foundation/store/MyRegistry.h"
#include "foundation/archive/Archive.h"
#include "platform/text/TextConv.h"

BOOL CQVConnInfo::IsDifferent(const CQVConnInfo& other) const {
  if (m_nConnMode != other.m_nConnMode) {
    return TRUE;
  }
  // With mode 0 the service fields are ignored, so two settings both in mode 0 count as equal.
  if (m_nConnMode == 0) {
    return FALSE;
  }
  const ConnSvcInfo& a = m_ConnSvc;
  const ConnSvcInfo& b = other.m_ConnSvc;
  // The server name is compared without ASCII case; wait time and keep-alive take no part.
  const bool same = platform::EqualsNoCaseAscii(a.m_strConnServer, b.m_strConnServer) &&
                    a.m_nConnUID == b.m_nConnUID && a.m_nConnPort == b.m_nConnPort &&
                    a.m_nConnAuthKey == b.m_nConnAuthKey;
  return same ? FALSE : TRUE;
}

BOOL CQVConnInfo::SaveToRegistry(CMyRegistry* store) const {
  if (store == nullptr) {
    return FALSE;
  }
  // Every value is written even after a failure; the result says whether all were.
  bool ok = store->WriteProfileString("ConnServer", m_ConnSvc.m_strConnServer.c_str()) != FALSE;
  // The write stays left of && ok so it runs even after an earlier failure.
  ok = store->WriteProfileInt("ConnUID", m_ConnSvc.m_nConnUID) != FALSE && ok;
  ok = store->WriteProfileInt("ConnPort", m_ConnSvc.m_nConnPort) != FALSE && ok;
  ok = store->WriteProfileInt("ConnMode", static_cast<DWORD>(m_nConnMode)) != FALSE && ok;
  ok = store->WriteProfileInt("ConnWait", m_ConnSvc.m_nConnWait) != FALSE && ok;
  return ok ? TRUE : FALSE;
}

bool CQVConnInfo::Serialize(CArchive& archive, unsigned schema, const CQVConnInfo* own) {
  ConnSvcInfo& svc = m_ConnSvc;
  if (archive.IsStoring()) {
    archive.WriteInt(m_nConnMode);
    archive.WriteString(svc.m_strConnServer);
    archive.WriteInt(static_cast<std::int32_t>(svc.m_nConnPort));
    archive.WriteInt(static_cast<std::int32_t>(svc.m_nConnAuthKey));
    archive.WriteInt(static_cast<std::int32_t>(svc.m_nConnUID));
    archive.WriteInt(static_cast<std::int32_t>(svc.m_nConnWait));
    archive.WriteInt(m_nKeepAlive);
    return true;
  }
  std::int32_t port = 0;
  std::int32_t key = 0;
  std::int32_t uid = 0;
  std::int32_t wait = 0;
  // Stops at the first failed read; mode and server keep any values already read, while the
  // numeric service fields change only after all six reads succeed.
  if (!archive.ReadInt(m_nConnMode) || !archive.ReadString(svc.m_strConnServer) || !archive.ReadInt(port) ||
      !archive.ReadInt(key) || !archive.ReadInt(uid) || !archive.ReadInt(wait)) {
    return false;
  }
  svc.m_nConnPort = static_cast<DWORD>(port);
  svc.m_nConnAuthKey = static_cast<DWORD>(key);
  svc.m_nConnUID = static_cast<DWORD>(uid);
  svc.m_nConnWait = static_cast<DWORD>(wait);
  // Only schema 3 and later carry a keep-alive; older data takes it from own when given, else from
  // a default-constructed CQVConnInfo.
  if (schema >= 3) {
    return archive.ReadInt(m_nKeepAlive);
  }
  m_nKeepAlive = own != nullptr ? own->m_nKeepAlive : CQVConnInfo().m_nKeepAlive;
  return true;
}
