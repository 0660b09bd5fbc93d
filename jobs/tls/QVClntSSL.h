// CQVClntSSL: the TLS client of one connection. Command 16 prepares it (the client certificate
// named by "CertName" from the store "CertStore" selects), the engine then feeds it the server's
// handshake messages and, once ready, every received byte; every reply goes out through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/protocol/ProtoTls.h"
#include "platform/net/TlsClient.h"

class CQVClntSSL : public CProtoTls {
 public:
  enum SslState { NO_CONTEXT = 0, HANDSHAKE_RUNNING = 1, READY_FOR_DECRYPTION = 2 };

  // Creates the TLS library's client context; null (with the reason) when it cannot be had.
  using ClientFactory = std::function<std::unique_ptr<platform::TlsClient>(std::string& error)>;

  CQVClntSSL(std::string certName, int certStore, ClientFactory createClient = {});
  ~CQVClntSSL() override;

  BOOL Prepare() override;
  BOOL IsReady() override { return m_nState == READY_FOR_DECRYPTION; }
  HandshakeResult HandshakeStep(const BYTE* in, UINT length, std::vector<BYTE>& out,
                                std::vector<BYTE>& leftover) override;
  CryptResult Decrypt(const BYTE* in, UINT length, std::vector<BYTE>& out,
                      std::vector<BYTE>& toSend) override;
  CryptResult Encrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) override;

  int GetState() const { return m_nState; }

 private:
  BOOL LoadSecurityLibraries();
  BOOL AcquireCredentials();

  int m_nState = NO_CONTEXT;
  // -1 not tried yet, 1 the TLS library can be used, 0 it cannot (for this object's lifetime).
  int m_nSupported = -1;
  std::string m_strCertName;
  int m_nCertStore = 0;
  ClientFactory m_createClient;
  std::unique_ptr<platform::TlsClient> m_pClient;
  // The server's certificate is checked against the system's trust store (no CA in the store).
  BOOL m_bSystemTrust = FALSE;
  std::string m_strCaFolder;
};
