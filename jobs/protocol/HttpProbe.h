// The HTTP probe: a connection whose first bytes look like an HTTP request gets a fixed answer,
// a small GIF image, and is closed.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/WinTypes.h"

// The fixed 213-byte answer: a 170-byte HTTP/1.0 header and a 43-byte GIF89a image.
std::string_view GetHttpProbeAnswer();

// Collects the request text of one connection until its empty line has arrived.
class CHttpProbe {
 public:
  // Requests longer than this are answered without waiting for their end.
  static constexpr std::size_t kMaxRequest = 4096;

  // Adds received bytes. TRUE when the connection is to be answered now: the text holds an
  // empty line (CR LF CR LF) or has grown beyond kMaxRequest.
  BOOL Append(const BYTE* data, std::size_t length);

 private:
  std::string m_text;
  bool m_ready = false;
};
