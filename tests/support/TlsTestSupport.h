// Test helpers for TLS: certificates made with OpenSSL in a temporary certificate store, and an
// OpenSSL server session over memory buffers that plays the print server's end.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tlstest {

using Bytes = std::string;

// One certificate with its key.
struct Identity {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&& o) noexcept : cert(o.cert), key(o.key) { o.cert = nullptr; o.key = nullptr; }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string CertPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return Take(bio);
  }
  std::string KeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Take(bio);
  }

 private:
  static std::string Take(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
  }
};

enum class Use { CA, SERVER, CLIENT };

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `commonName`, valid from `fromDays` to `toDays` (relative to now), issued by
// `issuer` (null: self-signed).
inline Identity MakeIdentity(const std::string& commonName, Use use, const Identity* issuer,
                             long fromDays = -1, long toDays = 30) {
  static long serial = 1;
  Identity id;
  id.key = EVP_EC_gen("P-256");
  id.cert = X509_new();
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), toDays * 86400);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : id.cert;
  X509_set_issuer_name(id.cert, X509_get_subject_name(issuerCert));
  if (use == Use::CA) {
    AddExtension(id.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(id.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(id.cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExtension(id.cert, issuerCert, NID_ext_key_usage,
                 use == Use::SERVER ? "serverAuth" : "clientAuth");
  }
  X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256());
  return id;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary $QV_CERT_DIR with a CA, a server certificate of that CA, a server certificate of
// another CA, and helpers to put client certificates into the user's and the machine's store.
class CertFixture {
 public:
  static constexpr const char* kClientName = "QV Client";

  CertFixture()
      : ca(MakeIdentity("QV Test CA", Use::CA, nullptr, -1, 3650)),
        server(MakeIdentity("qv-server", Use::SERVER, &ca)),
        otherCa(MakeIdentity("Other CA", Use::CA, nullptr, -1, 3650)),
        strangeServer(MakeIdentity("qv-server", Use::SERVER, &otherCa)) {
    char pattern[] = "/tmp/qv-certs-XXXXXX";
    m_root = ::mkdtemp(pattern);
    ::setenv("QV_CERT_DIR", m_root.c_str(), 1);
    // The server's files, as the server tool takes them.
    WriteText(m_root + "/server/ca.pem", ca.CertPem());
    WriteText(m_root + "/server/cert.pem", server.CertPem());
    WriteText(m_root + "/server/key.pem", server.KeyPem());
  }
  ~CertFixture() {
    ::unsetenv("QV_CERT_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  CertFixture(const CertFixture&) = delete;
  CertFixture& operator=(const CertFixture&) = delete;

  const std::string& Root() const { return m_root; }
  std::string Store(bool machine = false) const { return m_root + (machine ? "/machine" : "/user"); }
  std::string ServerFile(const char* name) const { return m_root + "/server/" + name; }

  // The store's CA folder trusts the test CA.
  void TrustCa(bool machine = false) const { WriteText(Store(machine) + "/ca/ca.pem", ca.CertPem()); }

  enum class KeyIn { SAME_FILE, KEY_FILE, NONE };
  // A client certificate of the test CA in file `file` of the store; returns its PEM.
  std::string AddClient(const std::string& file, const std::string& commonName = kClientName,
                        bool expired = false, KeyIn keyIn = KeyIn::SAME_FILE,
                        bool machine = false) const {
    Identity client = MakeIdentity(commonName, Use::CLIENT, &ca, expired ? -30 : -1, expired ? -1 : 30);
    const std::string path = Store(machine) + "/" + file;
    WriteText(path, client.CertPem() + (keyIn == KeyIn::SAME_FILE ? client.KeyPem() : ""));
    if (keyIn == KeyIn::KEY_FILE) WriteText(path + ".key", client.KeyPem());
    return client.CertPem();
  }

  Identity ca;
  Identity server;
  Identity otherCa;
  Identity strangeServer;

 private:
  std::string m_root;
};

// The server's end of one TLS session over memory buffers.
class MemoryServer {
 public:
  // A server presenting `identity`, asking for a client certificate of `clientCa`.
  MemoryServer(const Identity& identity, const Identity& clientCa, int maxVersion = TLS1_3_VERSION) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
    SSL_CTX_use_certificate(m_ctx, identity.cert);
    SSL_CTX_use_PrivateKey(m_ctx, identity.key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), clientCa.cert);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_num_tickets(m_ctx, 2);
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
  }
  ~MemoryServer() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // Takes the client's bytes and runs the handshake; returns what the server sends.
  Bytes Accept(const Bytes& fromClient) {
    Put(fromClient);
    SSL_do_handshake(m_ssl);
    return Out();
  }
  bool Done() const { return SSL_is_init_finished(m_ssl) == 1; }
  // Plain bytes as records.
  Bytes Send(const Bytes& plain) {
    SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size()));
    return Out();
  }
  // Takes the client's bytes and returns what they decrypt to.
  Bytes Receive(const Bytes& fromClient) {
    Put(fromClient);
    Bytes plain;
    char buffer[16384];
    int n;
    while ((n = SSL_read(m_ssl, buffer, sizeof(buffer))) > 0) plain.append(buffer, static_cast<size_t>(n));
    ERR_clear_error();
    return plain;
  }
  // A key update, asking the client to update too (`answerAsked`) or not, as the next bytes to
  // send.
  Bytes KeyUpdate(bool answerAsked = true) {
    SSL_key_update(m_ssl, answerAsked ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    SSL_do_handshake(m_ssl);
    return Out();
  }
  Bytes RequestCertificate() {
    SSL_verify_client_post_handshake(m_ssl);
    SSL_do_handshake(m_ssl);
    return Out();
  }
  Bytes Tickets() {
    SSL_new_session_ticket(m_ssl);
    SSL_do_handshake(m_ssl);
    return Out();
  }
  Bytes Renegotiate() {
    SSL_renegotiate(m_ssl);
    SSL_do_handshake(m_ssl);
    return Out();
  }
  Bytes Close() {
    SSL_shutdown(m_ssl);
    return Out();
  }
  SSL* ssl() const { return m_ssl; }

 private:
  void Put(const Bytes& bytes) {
    if (!bytes.empty()) BIO_write(m_in, bytes.data(), static_cast<int>(bytes.size()));
  }
  Bytes Out() {
    Bytes out(BIO_ctrl_pending(m_out), '\0');
    if (!out.empty()) BIO_read(m_out, out.data(), static_cast<int>(out.size()));
    return out;
  }

  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  BIO* m_in = nullptr;
  BIO* m_out = nullptr;
};

// The length of the first TLS record of `bytes` (header included); 0 when incomplete.
inline size_t FirstRecordSize(const Bytes& bytes) {
  if (bytes.size() < 5) return 0;
  const size_t size = 5 + ((static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]));
  return size <= bytes.size() ? size : 0;
}

}  // namespace tlstest
