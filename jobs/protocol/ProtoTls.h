// CProtoTls: the TLS layer of one connection as the protocol engine drives it (command 16).
#pragma once

#include <vector>

#include "platform/text/WinTypes.h"

class CProtoTls {
 public:
  enum HandshakeResult { HANDSHAKE_ERROR = 0, HANDSHAKE_CONTINUE = 1, HANDSHAKE_DONE = 2 };
  // Outcomes of Decrypt and Encrypt. CRYPT_CLOSED (Decrypt only): the server ended the session
  // cleanly; nothing follows, as when it closes the connection.
  enum CryptResult { CRYPT_OK = 0, CRYPT_MORE = 1, CRYPT_CLOSED = 2, CRYPT_ERROR = -1 };

  virtual ~CProtoTls() = default;
  // TRUE when TLS can be used on this connection (certificate, libraries, credentials).
  virtual BOOL Prepare() = 0;
  // TRUE once the handshake has completed.
  virtual BOOL IsReady() = 0;
  // One handshake step: `in` are received tokens (none for the first step), `out` receives
  // tokens to send (on an error too: the alert that tells the server why), `leftover` the bytes
  // that arrived behind the last handshake message (still encrypted: they go through Decrypt).
  virtual HandshakeResult HandshakeStep(const BYTE* in, UINT length, std::vector<BYTE>& out,
                                        std::vector<BYTE>& leftover) = 0;
  // Adds received bytes (none: go on with those held back) and decrypts the next record into
  // `out`. CRYPT_MORE: nothing complete is held. `toSend` receives what the layer itself must
  // send at once (answers to post-handshake messages, alerts), whatever the outcome.
  virtual CryptResult Decrypt(const BYTE* in, UINT length, std::vector<BYTE>& out,
                              std::vector<BYTE>& toSend) = 0;
  // Encrypts one whole message, in as many records as it needs.
  virtual CryptResult Encrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) = 0;
};
