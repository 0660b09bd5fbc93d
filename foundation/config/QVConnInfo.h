// CQVConnInfo: the settings of the connection service, the gateway the client connects out to.
#pragma once

#include <string>

#include "platform/text/WinTypes.h"

class CArchive;
class CMyRegistry;

// Mode bits of m_nConnMode.
constexpr int MODE_CONNSVC = 0x1;           // connect out to the connection service
constexpr int MODE_NOLISTENRESTART = 0x2;   // applying connection settings keeps the listeners
constexpr int MODE_CONNSVC_ONDEMAND = 0x4;  // after a close, reconnect only on demand

constexpr DWORD DEFAULT_CONN_PORT = 4001;
constexpr DWORD DEFAULT_CONN_WAIT = 300;

struct ConnSvcInfo {
  DWORD m_nConnUID = 0;
  DWORD m_nConnAuthKey = 0;  // a secret: never logged or shown
  DWORD m_nConnPort = DEFAULT_CONN_PORT;
  DWORD m_nConnWait = DEFAULT_CONN_WAIT;
  std::string m_strConnServer;
};

class CQVConnInfo {
 public:
  static constexpr int kSchema = 8;
  static constexpr const char* kClassName = "CQVConnInfo";

  CQVConnInfo() = default;
  CQVConnInfo(const CQVConnInfo&) = default;
  CQVConnInfo& operator=(const CQVConnInfo&) = default;
  virtual ~CQVConnInfo() = default;

  // Whether the connection-service link must be made again to take `other` over.
  BOOL IsDifferent(const CQVConnInfo& other) const;
  BOOL HasServer() const { return !m_ConnSvc.m_strConnServer.empty(); }

  // Writes "ConnServer", "ConnUID", "ConnPort", "ConnMode" and "ConnWait" into the store; the
  // authentication key is kept apart by the configuration (see CFullConfiguration). FALSE when a
  // write failed.
  BOOL SaveToRegistry(CMyRegistry* store) const;

  // Writes the settings, or reads those stored under `schema`; a stream older than schema 3
  // carries no keep-alive, which is then taken from `own` (the default without one).
  bool Serialize(CArchive& archive, unsigned schema = kSchema, const CQVConnInfo* own = nullptr);

  int m_nConnMode = 0;
  ConnSvcInfo m_ConnSvc;
  int m_nKeepAlive = 0;
  int m_nIdleTimeout = 0;
};
