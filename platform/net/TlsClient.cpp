/*
 * Runs an OpenSSL client session over two memory BIOs, so the library never touches a socket.
 * Bytes from the server are written into the input BIO, and whatever the session produces is
 * drained from the output BIO into the caller's vector for sending. Create builds the context with
 * peer verification on, renegotiation refused and no session cache. Start makes a fresh session
 * with the client certificate, key, chain and trust store. Handshake is called until TLS_OK, then
 * TakeUnread hands back the bytes behind the handshake, and Read and Write move application data.
 * Each failure goes through Fail, which keeps the code and text that ErrorCode and ErrorText
 * return.
 */
#include "platform/net/TlsClient.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace platform {

namespace {

// Answers every passphrase request with failure: an encrypted PEM key fails to load instead of
// asking for a passphrase.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The largest plaintext of one record, and the largest record a server may send.
constexpr int kRecordPlaintext = 16384;
constexpr size_t kRecordHeader = 5;
// 5 + 16384 + 2048 = 18437 bytes; a header in Feed announcing more, such as a length of 0x5000
// (20485 bytes with the header), is no record.
constexpr size_t kLargestRecord = kRecordHeader + 16384 + 2048;

X509* CertificateFromPem(const std::string& pem) {
  // The memory BIO reads the string where it lies; it is freed before returning, and a parse
  // failure gives null with its reasons left on the error queue.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  return certificate;
}

EVP_PKEY* KeyFromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  return key;
}

std::string LibraryErrors() {
  std::string text;
  // Takes every queued error, oldest first, joined by "; "; empty when none is queued.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

struct TlsClient::Impl {
  SSL_CTX* context = nullptr;
  SSL* session = nullptr;
  // SSL_set_bio hands both to the session, and SSL_free releases them; the pointers are kept only
  // to write and read through them.
  BIO* input = nullptr;   // owned by the session
  BIO* output = nullptr;  // owned by the session
  bool established = false;  // the first handshake is complete
  bool renegotiationAsked = false;
  // Received bytes of a record not complete yet: the session only ever sees whole records.
  std::vector<BYTE> partial;

  ~Impl() {
    SSL_free(session);
    SSL_CTX_free(context);
  }

  // Notes a server's request to renegotiate once the handshake is over: it ends the session.
  static void OnMessage(int writing, int, int contentType, const void* data, size_t length,
                        SSL* ssl, void*) {
    Impl* impl = static_cast<Impl*>(SSL_get_app_data(ssl));
    // Only received handshake messages count, and only after the first handshake is complete.
    if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0 || !impl->established) {
      return;
    }
    // A handshake message's first byte is its type.
    if (static_cast<const unsigned char*>(data)[0] == SSL3_MT_HELLO_REQUEST) {
      impl->renegotiationAsked = true;
    }
  }
};

std::unique_ptr<TlsClient> TlsClient::Create(std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->context = SSL_CTX_new(TLS_client_method());
  if (impl->context == nullptr) {
    error = LibraryErrors();
    return nullptr;
  }
  // The library declines renegotiation itself; OnMessage notes the request so that Read ends the
  // session over it.
  SSL_CTX_set_options(impl->context, SSL_OP_NO_RENEGOTIATION);
  // With no verify callback, the chain's verification against the store Start sets alone decides,
  // and a server that fails it fails the handshake.
  SSL_CTX_set_verify(impl->context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(impl->context, SSL_SESS_CACHE_OFF);
  // The callback finds its Impl through the session's app data, which Start sets on each session.
  SSL_CTX_set_msg_callback(impl->context, &Impl::OnMessage);
  return std::unique_ptr<TlsClient>(new TlsClient(std::move(impl)));
}

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TlsClient::~TlsClient() = default;

bool TlsClient::Start(const ClientCredentials& credentials, const std::vector<std::string>& trusted,
                      std::string& error) {
  // Older queued errors would be taken for this call's reasons.
  ERR_clear_error();
  // Start may be called again: the previous session, its BIOs and its state all go.
  SSL_free(m_impl->session);
  m_impl->session = nullptr;
  m_impl->established = false;
  m_impl->renegotiationAsked = false;
  m_impl->partial.clear();
  SSL* session = SSL_new(m_impl->context);
  if (session == nullptr) {
    error = LibraryErrors();
    return false;
  }
  m_impl->session = session;
  SSL_set_app_data(session, m_impl.get());
  m_impl->input = BIO_new(BIO_s_mem());
  m_impl->output = BIO_new(BIO_s_mem());
  // With -1, an empty input makes the session report SSL_ERROR_WANT_READ instead of an end of
  // stream.
  BIO_set_mem_eof_return(m_impl->input, -1);  // no bytes yet: wait, not end of stream
  SSL_set_bio(session, m_impl->input, m_impl->output);
  SSL_set_connect_state(session);
  // Lets a TLS 1.3 server ask for the client certificate after the handshake.
  SSL_set_post_handshake_auth(session, 1);

  X509* certificate = CertificateFromPem(credentials.certificate);
  EVP_PKEY* key = KeyFromPem(credentials.key);
  // The session takes its own references, so the local certificate and key are freed whatever the
  // outcome.
  bool ok = certificate != nullptr && key != nullptr && SSL_use_certificate(session, certificate) == 1 &&
            SSL_use_PrivateKey(session, key) == 1 && SSL_check_private_key(session) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  for (const std::string& pem : credentials.chain) {
    if (!ok) break;
    X509* link = CertificateFromPem(pem);
    ok = link != nullptr && SSL_add1_chain_cert(session, link) == 1;
    X509_free(link);
  }
  if (ok) {
    X509_STORE* store = X509_STORE_new();
    // An empty list means the system's default paths; otherwise only the given anchors are
    // trusted.
    if (trusted.empty()) {
      ok = store != nullptr && X509_STORE_set_default_paths(store) == 1;
    }
    for (const std::string& pem : trusted) {
      X509* anchor = CertificateFromPem(pem);
      // The loop keeps running after a failure so each anchor it parses is still freed.
      ok = ok && store != nullptr && anchor != nullptr && X509_STORE_add_cert(store, anchor) == 1;
      X509_free(anchor);
    }
    // The session takes its own reference to the store, so the local one is freed here.
    ok = ok && SSL_set1_verify_cert_store(session, store) == 1;
    X509_STORE_free(store);
  }
  if (!ok) {
    error = LibraryErrors();
    // A failure that left no library reason still gets one.
    if (error.empty()) error = "the certificate or its key cannot be used";
    // Without a session, Handshake, Read and Write fail with "no session" until a Start succeeds.
    SSL_free(m_impl->session);
    m_impl->session = nullptr;
    return false;
  }
  return true;
}

void TlsClient::Drain(std::vector<BYTE>& out) {
  if (m_impl->output == nullptr) return;
  const size_t pending = BIO_ctrl_pending(m_impl->output);
  if (pending == 0) return;
  const size_t start = out.size();
  out.resize(start + pending);
  const int n = BIO_read(m_impl->output, out.data() + start, static_cast<int>(pending));
  // Trimmed to what BIO_read returned, so a failed read appends nothing to what `out` held.
  out.resize(start + (n > 0 ? static_cast<size_t>(n) : 0));
}

void TlsClient::Fail(int kind, const char* what) {
  // Peeked before LibraryErrors empties the queue; with no library error, the kind from
  // SSL_get_error becomes the code.
  m_errorCode = ERR_peek_last_error();
  std::string text = LibraryErrors();
  if (m_errorCode == 0) m_errorCode = static_cast<unsigned long>(kind);
  if (kind == SSL_ERROR_ZERO_RETURN) {
    text = "the server closed the TLS session";
  } else if (kind == SSL_ERROR_SYSCALL && text.empty()) {
    text = "unexpected end of the TLS stream";
  }
  // A certificate failure names its cause after the library's reasons, as in "handshake: ...;
  // server certificate: certificate has expired".
  const long verified = SSL_get_verify_result(m_impl->session);
  if (verified != X509_V_OK) {
    text += std::string(text.empty() ? "" : "; ") + "server certificate: " +
            X509_verify_cert_error_string(verified);
  }
  m_errorText = std::string(what) + ": " + (text.empty() ? "unknown error" : text);
}

TlsClient::Result TlsClient::Handshake(const BYTE* in, size_t length, std::vector<BYTE>& out) {
  if (m_impl->session == nullptr) {
    m_errorCode = 0;
    m_errorText = "no session";
    return TLS_FAILED;
  }
  ERR_clear_error();
  // The first call has no input: it only produces the ClientHello into `out`.
  if (length > 0) BIO_write(m_impl->input, in, static_cast<int>(length));
  const int result = SSL_do_handshake(m_impl->session);
  // Drained on success and failure alike, so a failed handshake's alert goes out too.
  Drain(out);
  if (result == 1) {
    m_impl->established = true;
    return TLS_OK;
  }
  const int kind = SSL_get_error(m_impl->session, result);
  if (kind == SSL_ERROR_WANT_READ) return TLS_MORE;
  Fail(kind, "handshake");
  return TLS_FAILED;
}

std::vector<BYTE> TlsClient::TakeUnread() {
  std::vector<BYTE> bytes;
  if (m_impl->input == nullptr) return bytes;
  bytes.resize(BIO_ctrl_pending(m_impl->input));
  // The bytes that came with the server's last handshake message, such as a first application
  // record, go to the caller, who gives them to Read.
  const int n = bytes.empty() ? 0 : BIO_read(m_impl->input, bytes.data(), static_cast<int>(bytes.size()));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

size_t TlsClient::Buffered() const {
  // Counts both bytes of a record still incomplete and whole records the session has not read yet.
  return m_impl->partial.size() + (m_impl->input != nullptr ? BIO_ctrl_pending(m_impl->input) : 0);
}

void TlsClient::Feed(const BYTE* in, size_t length) {
  std::vector<BYTE>& partial = m_impl->partial;
  partial.insert(partial.end(), in, in + length);
  size_t whole = 0;
  while (partial.size() - whole >= kRecordHeader) {
    const size_t size =
        kRecordHeader + ((static_cast<size_t>(partial[whole + 3]) << 8) | partial[whole + 4]);
    if (size > kLargestRecord) {
      whole = partial.size();  // not a record: the session says so
      break;
    }
    if (partial.size() - whole < size) break;
    whole += size;
  }
  if (whole > 0) {
    // Only whole records go into the session; the rest stays for the next Feed.
    BIO_write(m_impl->input, partial.data(), static_cast<int>(whole));
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(whole));
  }
}

TlsClient::Result TlsClient::Read(const BYTE* in, size_t length, std::vector<BYTE>& plain,
                                  std::vector<BYTE>& out) {
  if (m_impl->session == nullptr) {
    m_errorCode = 0;
    m_errorText = "no session";
    return TLS_FAILED;
  }
  ERR_clear_error();
  Feed(in, length);
  // Room for one record's plaintext, the most one SSL_read returns.
  plain.resize(kRecordPlaintext);
  const int result = SSL_read(m_impl->session, plain.data(), kRecordPlaintext);
  // What the read came to is taken before anything else runs on the session: the library tells
  // it only for the last call made.
  const int kind = result > 0 ? SSL_ERROR_NONE : SSL_get_error(m_impl->session, result);
  // Waiting for more bytes and the server's close_notify are dealt with below, once the session's
  // output has been drained.
  if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_ZERO_RETURN) {
    Drain(out);  // the alert that tells the server why
    plain.clear();
    Fail(kind, "decrypt");
    return TLS_FAILED;
  }
  if (SSL_get_key_update_type(m_impl->session) != SSL_KEY_UPDATE_NONE) {
    // The server asked for a key update: the answer goes out now, not with the next reply, which
    // may be long in coming.
    ERR_clear_error();
    const int scheduled = SSL_key_update(m_impl->session, SSL_KEY_UPDATE_NOT_REQUESTED);
    // SSL_key_update only schedules the update; SSL_do_handshake writes it into the output BIO
    // now.
    const int sent = scheduled == 1 ? SSL_do_handshake(m_impl->session) : scheduled;
    if (sent != 1) {
      Drain(out);
      plain.clear();
      Fail(SSL_get_error(m_impl->session, sent), "key update");
      return TLS_FAILED;
    }
  }
  // What SSL_read or the key update wrote goes to the caller, who must send it.
  Drain(out);
  if (m_impl->renegotiationAsked) {
    plain.clear();
    // The message type itself stands as the error code.
    m_errorCode = SSL3_MT_HELLO_REQUEST;
    m_errorText = "decrypt: the server asked for a renegotiation, which is refused";
    return TLS_FAILED;
  }
  if (result > 0) {
    plain.resize(static_cast<size_t>(result));
    return TLS_OK;
  }
  plain.clear();
  if (kind == SSL_ERROR_WANT_READ) return TLS_MORE;
  // Only SSL_ERROR_ZERO_RETURN reaches here: the server's close_notify, which Fail words as a
  // closed session.
  Fail(kind, "decrypt");
  return TLS_CLOSED;
}

TlsClient::Result TlsClient::Write(const BYTE* in, size_t length, std::vector<BYTE>& out) {
  // An empty write is refused, not passed to the library.
  if (m_impl->session == nullptr || length == 0) {
    m_errorCode = 0;
    m_errorText = m_impl->session == nullptr ? "no session" : "nothing to encrypt";
    return TLS_FAILED;
  }
  ERR_clear_error();
  // A memory BIO never blocks, so the call encrypts the whole buffer, in as many records as it
  // needs, before returning.
  const int result = SSL_write(m_impl->session, in, static_cast<int>(length));
  Drain(out);
  if (result > 0) return TLS_OK;
  Fail(SSL_get_error(m_impl->session, result), "encrypt");
  return TLS_FAILED;
}

}  // namespace platform
