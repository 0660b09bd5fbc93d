// CProtoTls: the TLS layer of one connection as the protocol engine drives it (command 16).
#pragma once

#include <vector>

#include "platform/text/WinTypes.h"

class CProtoTls {
 public:
  enum HandshakeResult { HANDSHAKE_ERROR = 0, HANDSHAKE_CONTINUE = 1, HANDSHAKE_DONE = 2 };

  virtual ~CProtoTls() = default;
  // TRUE when TLS can be used on this connection (certificate, libraries, credentials).
  virtual BOOL Prepare() = 0;
  // TRUE once the handshake has completed.
  virtual BOOL IsReady() = 0;
  // One handshake step: `in` are received tokens (none for the first step), `out` receives
  // tokens to send, `leftover` application bytes that arrived behind the last handshake record.
  virtual HandshakeResult HandshakeStep(const BYTE* in, UINT length, std::vector<BYTE>& out,
                                        std::vector<BYTE>& leftover) = 0;
  // Decrypts received bytes (none: records held back earlier). FALSE when nothing came out.
  virtual BOOL Decrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) = 0;
  // Encrypts one whole message. FALSE when it cannot be sent (too long, TLS error).
  virtual BOOL Encrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) = 0;
};
