// TlsClient: the client end of one TLS session over memory buffers. The caller moves the bytes:
// what arrives from the server goes in, what the session writes (handshake messages, records,
// alerts, answers to key updates) comes out and must be sent in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/net/CertStore.h"
#include "platform/text/WinTypes.h"

namespace platform {

class TlsClient {
 public:
  enum Result {
    TLS_OK = 0,     // handshake complete / data came out / record written
    TLS_MORE = 1,   // more bytes from the server are needed
    TLS_CLOSED = 2,  // Read: the server ended the session cleanly (close_notify)
    TLS_FAILED = -1,
  };

  // The library's client context; null (with the reason in `error`) when TLS cannot be used.
  static std::unique_ptr<TlsClient> Create(std::string& error);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // A new session presenting `credentials`, whose server must chain to one of `trusted` (PEM
  // certificates; empty: the system's trust store). False with the reason in `error`.
  bool Start(const ClientCredentials& credentials, const std::vector<std::string>& trusted,
             std::string& error);

  // One handshake step over `in` (may be empty); what the session writes goes to `out`, also
  // the alert of a failed handshake.
  Result Handshake(const BYTE* in, size_t length, std::vector<BYTE>& out);
  // The received bytes not consumed yet (behind the last handshake message); they are taken.
  std::vector<BYTE> TakeUnread();
  // Adds `in` and decrypts the next application data into `plain` (one record at most).
  // Post-handshake messages are handled on the way; what the session writes goes to `out`.
  // TLS_CLOSED once the server's close_notify has been read: nothing follows it.
  Result Read(const BYTE* in, size_t length, std::vector<BYTE>& plain, std::vector<BYTE>& out);
  // Encrypts `in` as many records as it needs into `out`.
  Result Write(const BYTE* in, size_t length, std::vector<BYTE>& out);
  // Received bytes held, not decrypted yet (a record is decrypted once it is whole).
  size_t Buffered() const;

  // The last failure: a code of the library (or the system) and its description.
  unsigned long ErrorCode() const { return m_errorCode; }
  const std::string& ErrorText() const { return m_errorText; }

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  // Records the failure of kind `kind` (SSL_get_error's answer) with the library's reasons.
  void Fail(int kind, const char* what);
  void Drain(std::vector<BYTE>& out);
  void Feed(const BYTE* in, size_t length);

  std::unique_ptr<Impl> m_impl;
  unsigned long m_errorCode = 0;
  std::string m_errorText;
};

}  // namespace platform
