/*
 * Runs the TLS client side of one connection on a platform::TlsClient. Prepare must come first:
 * inside a host it may refuse at once; otherwise it creates the client context once per object,
 * reads the client certificate and the CA certificates from the store anew, starts the client and
 * leaves the state at NO_CONTEXT. HandshakeStep then moves the state from NO_CONTEXT through
 * HANDSHAKE_RUNNING to READY_FOR_DECRYPTION. Decrypt and Encrypt pass data through the client only
 * in that last state.
 */
#include "jobs/tls/QVClntSSL.h"

#include <cstring>

#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "jobs/tls/OSInfo.h"
#include "platform/net/CertStore.h"
#include "platform/system/Process.h"

namespace {

constexpr const char* kModule = "QVClntSSL";

// The codes the credential lines report: nothing found in the store, no usable credentials.
constexpr unsigned kNotFound = 0x80092004;
// Both codes only go into log lines; no method here returns them.
constexpr unsigned kNoCredentials = 0x8009030E;

void LogProblems(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    LogMessage(LOG_WARNING, kModule, "certificate store: %s", problem.c_str());
  }
}

}  // namespace

// An empty factory falls back to platform::TlsClient::Create, so m_createClient always holds a
// callable.
CQVClntSSL::CQVClntSSL(std::string certName, int certStore, ClientFactory createClient)
    : m_strCertName(std::move(certName)),
      m_nCertStore(certStore),
      m_createClient(createClient ? std::move(createClient) : ClientFactory(&platform::TlsClient::Create)) {}

CQVClntSSL::~CQVClntSSL() = default;

BOOL CQVClntSSL::LoadSecurityLibraries() {
  std::string error;
  // m_pClient takes whatever the factory returns, null included; the factory's error text is
  // logged only when it gives null.
  m_pClient = m_createClient(error);
  if (!m_pClient) {
    LogMessage(LOG_ERROR, kModule, "creating the TLS client context failed: %s", error.c_str());
    return FALSE;
  }
  return TRUE;
}

BOOL CQVClntSSL::Prepare() {
  // The library inside a host looks at its host first.
  if (GetClientBuild() == ClientBuild::InProcess && RejectsTlsInHost(platform::GetProgramPath(), COSInfo::FromSystem())) {
    return FALSE;
  }
  if (m_strCertName.empty()) {
    LogMessage(LOG_ERROR, kModule, "no certification name");
    return FALSE;
  }
  // The library is tried once per object: after a failure every later Prepare returns FALSE
  // without trying again, and after a success the same client context is reused.
  if (m_nSupported < 0) {
    m_nSupported = LoadSecurityLibraries() ? 1 : 0;
    if (m_nSupported == 0) {
      LogMessage(LOG_ERROR, kModule, "SSL not supported on system");
    }
  }
  if (m_nSupported == 0) {
    return FALSE;
  }
  // Credentials are acquired at every Prepare, even when the library was loaded by an earlier
  // call.
  if (!AcquireCredentials()) {
    LogMessage(LOG_ERROR, kModule, "creating certificate failed");
    return FALSE;
  }
  return TRUE;
}

BOOL CQVClntSSL::AcquireCredentials() {
  // The store is read anew at every command 16: certificates may change while the client runs.
  const platform::CertStore store(platform::CertStore::FolderFor(m_nCertStore));
  platform::ClientCredentials credentials;
  std::vector<std::string> problems;
  int error = 0;
  const platform::CertStore::FindResult found =
      store.FindClient(m_strCertName, credentials, error, problems);
  LogProblems(problems);
  // Each failure result logs its own lines and returns FALSE; only FOUND goes on to the CA list.
  switch (found) {
    case platform::CertStore::NO_STORE:
      LogMessage(LOG_ERROR, kModule,
                 "Error %d (%s) returned by CertOpenSystemStore: the certificate store %s cannot be read", error,
                 std::strerror(error), store.Folder().c_str());
      return FALSE;
    case platform::CertStore::NO_MATCH:
      LogMessage(LOG_ERROR, kModule, "Error 0x%x returned by CertEnumCertificatesInStore", kNotFound);
      LogMessage(LOG_ERROR, kModule, "no certificate for '%s' valid now in %s",
                 m_strCertName.c_str(), store.Folder().c_str());
      return FALSE;
    case platform::CertStore::NO_KEY:
      LogMessage(LOG_ERROR, kModule, "Error 0x%x returned by AcquireCredentialsHandle",
                 kNoCredentials);
      return FALSE;
    case platform::CertStore::FOUND:
      break;
  }
  // Cleared so that the find's problems are not logged a second time with the CA problems.
  problems.clear();
  const std::vector<std::string> trusted = store.CaCertificates(problems);
  LogProblems(problems);
  // An empty CA list only sets this flag, which makes the first HandshakeStep log a warning naming
  // m_strCaFolder.
  m_bSystemTrust = trusted.empty();
  m_strCaFolder = store.CaFolder();
  std::string reason;
  if (!m_pClient->Start(credentials, trusted, reason)) {
    LogMessage(LOG_ERROR, kModule, "Error 0x%x returned by AcquireCredentialsHandle",
               kNoCredentials);
    LogMessage(LOG_ERROR, kModule, "%s: %s", credentials.file.c_str(), reason.c_str());
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "client certificate '%s' from %s", m_strCertName.c_str(),
             credentials.file.c_str());
  // The state returns to NO_CONTEXT only on success, so the next HandshakeStep produces the
  // client's opening message again, even after an earlier handshake finished.
  m_nState = NO_CONTEXT;
  return TRUE;
}

CProtoTls::HandshakeResult CQVClntSSL::HandshakeStep(const BYTE* in, UINT length,
                                                     std::vector<BYTE>& out,
                                                     std::vector<BYTE>& leftover) {
  // A finished handshake, or an object whose client context was never created, gets
  // HANDSHAKE_ERROR without touching the client.
  if (m_nState == READY_FOR_DECRYPTION || !m_pClient) {
    return HANDSHAKE_ERROR;
  }
  // First step: in and length are ignored and the client produces its opening message; anything
  // but TLS_MORE with a non-empty out is an error, and the state does not move.
  if (m_nState == NO_CONTEXT) {
    if (m_bSystemTrust) {
      LogMessage(LOG_WARNING, kModule,
                 "no CA certificate in %s: the server's certificate is checked against the "
                 "system's trust store",
                 m_strCaFolder.c_str());
    }
    if (m_pClient->Handshake(nullptr, 0, out) != platform::TlsClient::TLS_MORE || out.empty()) {
      LogMessage(LOG_ERROR, kModule, "Error %d returned by InitializeSecurityContext (1)\n",
                 static_cast<int>(m_pClient->ErrorCode()));
      LogMessage(LOG_ERROR, kModule, "%s", m_pClient->ErrorText().c_str());
      return HANDSHAKE_ERROR;
    }
    m_nState = HANDSHAKE_RUNNING;
    return HANDSHAKE_CONTINUE;
  }
  // Later steps feed the server's bytes to the client; TLS_MORE keeps HANDSHAKE_RUNNING, and
  // TLS_OK puts what TakeUnread returns into leftover before switching to READY_FOR_DECRYPTION.
  switch (m_pClient->Handshake(in, length, out)) {
    case platform::TlsClient::TLS_MORE:
      return HANDSHAKE_CONTINUE;
    case platform::TlsClient::TLS_OK:
      LogMessage(LOG_INFO, kModule, "Handshake was successful");
      leftover = m_pClient->TakeUnread();
      m_nState = READY_FOR_DECRYPTION;
      LogMessage(LOG_INFO, kModule, "READY_FOR_DECRYPTION\n");
      return HANDSHAKE_DONE;
    case platform::TlsClient::TLS_CLOSED:
    case platform::TlsClient::TLS_FAILED:
      break;
  }
  LogMessage(LOG_ERROR, kModule, "Error 0x%x returned by InitializeSecurityContext (2)\n",
             static_cast<unsigned>(m_pClient->ErrorCode()));
  LogMessage(LOG_ERROR, kModule, "%s", m_pClient->ErrorText().c_str());
  // On failure the unread bytes are taken and dropped, and the state stays HANDSHAKE_RUNNING.
  m_pClient->TakeUnread();
  return HANDSHAKE_ERROR;
}

CProtoTls::CryptResult CQVClntSSL::Decrypt(const BYTE* in, UINT length, std::vector<BYTE>& out,
                                           std::vector<BYTE>& toSend) {
  // Before the handshake is done both Decrypt and Encrypt refuse with CRYPT_ERROR, whatever the
  // input.
  if (m_nState != READY_FOR_DECRYPTION) {
    LogMessage(LOG_ERROR, kModule, "Not ready for decrypting");
    return CRYPT_ERROR;
  }
  switch (m_pClient->Read(in, length, out, toSend)) {
    case platform::TlsClient::TLS_OK:
      return CRYPT_OK;
    // TLS_MORE means the record is not complete yet: the count the client has buffered is logged
    // and CRYPT_MORE asks the caller for more bytes.
    case platform::TlsClient::TLS_MORE:
      LogMessage(LOG_INFO, kModule, "SSLincomplete, collected: %lu",
                 static_cast<unsigned long>(m_pClient->Buffered()));
      return CRYPT_MORE;
    case platform::TlsClient::TLS_CLOSED:
      // The server's close_notify: the end of what it sends, not a failure.
      LogMessage(LOG_INFO, kModule, "the server closed the TLS session");
      return CRYPT_CLOSED;
    case platform::TlsClient::TLS_FAILED:
      break;
  }
  LogMessage(LOG_ERROR, kModule, "DecryptMessage failed with %x",
             static_cast<unsigned>(m_pClient->ErrorCode()));
  LogMessage(LOG_ERROR, kModule, "%s", m_pClient->ErrorText().c_str());
  return CRYPT_ERROR;
}

CProtoTls::CryptResult CQVClntSSL::Encrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) {
  if (m_nState != READY_FOR_DECRYPTION) {
    LogMessage(LOG_ERROR, kModule, "Not ready for encrypting");
    return CRYPT_ERROR;
  }
  const platform::TlsClient::Result result = m_pClient->Write(in, length, out);
  // The logged result is 0 on success, otherwise the client's error code.
  LogMessage(LOG_INFO, kModule, "Encryption result: %lu", static_cast<unsigned long>(result == platform::TlsClient::TLS_OK ? 0 : m_pClient->ErrorCode()));
  if (result != platform::TlsClient::TLS_OK) {
    LogMessage(LOG_ERROR, kModule, "%s", m_pClient->ErrorText().c_str());
    return CRYPT_ERROR;
  }
  LogMessage(LOG_INFO, kModule, "size real: %lu", static_cast<unsigned long>(out.size()));
  return CRYPT_OK;
}
