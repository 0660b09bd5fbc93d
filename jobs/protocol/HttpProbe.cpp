#include "jobs/protocol/HttpProbe.h"

#include <algorithm>

namespace {

// 2 x 2 pixels, global colour table black and white, colour 1 transparent, one interlaced image.
constexpr char kAnswer[] =
    "HTTP/1.0 200 OK\r\n"
    "Date: Tue, 13 Jan 2004 13:50:07 GMT\r\n"
    "Server: .qline Client\r\n"
    "Content-Length: 43\r\n"
    "Content-Type: image/gif\r\n"
    "Last-Modified: Tue, 13 Jan 2004 13:47:25 GMT\r\n"
    "\r\n"
    "GIF89a"
    "\x02\x00\x02\x00\x80\x00\x00"          // screen 2 x 2, global table of 2 entries
    "\x00\x00\x00\xFF\xFF\xFF"              // black, white
    "\x21\xF9\x04\x01\x00\x00\x01\x00"      // graphic control: index 1 transparent
    "\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x40"  // image 2 x 2 at 0,0, interlaced
    "\x02\x02\x8C\x53\x00"                  // LZW code size 2, one block: clear 1 6 1 end
    "\x3B";                                 // trailer

constexpr std::size_t kAnswerSize = sizeof(kAnswer) - 1;
static_assert(kAnswerSize == 213);

}  // namespace

std::string_view GetHttpProbeAnswer() { return {kAnswer, kAnswerSize}; }


BOOL CHttpProbe::Append(const BYTE* data, std::size_t length) {
  if (m_ready) {
    return TRUE;
  }
  // Keep at most kMaxRequest bytes, plus three so that an empty line split over pieces is seen.
  const std::size_t room = m_text.size() < kMaxRequest + 3 ? kMaxRequest + 3 - m_text.size() : 0;
  const std::size_t searchFrom = m_text.size() < 3 ? 0 : m_text.size() - 3;
  m_text.append(reinterpret_cast<const char*>(data), std::min(length, room));
  m_ready = m_text.find("\r\n\r\n", searchFrom) != std::string::npos || m_text.size() > kMaxRequest ||
            length > room;
  return m_ready ? TRUE : FALSE;
}
