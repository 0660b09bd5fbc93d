// qvserver: plays the print server against a running client. Sends a file as a raw job
// (command 13 with a job header, or command 7) in packets of a chosen size, or as the spool ZIP of
// command 1; lists the printers (commands 2 and 14); asks for a printer's status (20), the printer
// list's revision (19) and the values of commands 8, 9 and 12. With --tls it starts encryption
// first (command 16), plays the TLS server requiring the client's certificate, and sends its
// command inside TLS. "qvserver gateway" plays the gateway (connection service) instead: it
// listens, takes the client's login, answers it, keeps the connection alive and then sends its
// command on the client's own connection.
#include <minizip/zip.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/AsyncSocket.h"
#include "platform/print/Spooler.h"
#include "platform/text/TextConv.h"

namespace {

using Bytes = std::string;

// Settings parsed once in main and shared by every command. Connection and Gateway keep references
// to them, so an Options must outlive both.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 4000;
  // The printer ID is copied into the first 19 bytes of every command header; the default is the
  // literal text "-1".
  std::string printer = "-1";
  // SendRaw and SendSpool treat 0 as 65536.
  unsigned packetSize = 65536;
  unsigned timeoutMs = 60000;
  // Only the raw command reads this; SendRaw accepts nothing but 7 or 13.
  unsigned command = 13;
  std::string user;
  std::string document;
  // --tls: the CA that issues client certificates, the server's certificate and its key.
  std::string tlsCa;
  std::string tlsCert;
  std::string tlsKey;
  // A connection the gateway mode has taken and logged in; null: connect to --host/--port.
  platform::AsyncSocket* adopted = nullptr;
};

void Usage() {
  std::fprintf(stderr,
               "usage: qvserver [--host ADDRESS] [--port N] [--printer ID] [--timeout MS]\n"
               "                [--tls CA CERT KEY] COMMAND ...\n"
               "  raw FILE [--packet BYTES] [--command 13|7] [--user NAME] [--document NAME]\n"
               "                         print FILE as one raw job in packets of BYTES (65536)\n"
               "  spool FILE             send FILE inside a one-entry ZIP with command 1\n"
               "  list [--wide]          printer list: ID, class, name and driver, one printer a line\n"
               "                         (command 2, or 14 with --wide: the same fields in UTF-16)\n"
               "  status                 status of --printer (command 20)\n"
               "  revision               printer list revision (command 19)\n"
               "  packetsize | bandwidth | billing   commands 8, 9, 12\n"
               "  gateway --listen PORT --uid N --key K [--answer BYTE] [--no-ayt] [--connections N]\n"
               "          [--hold SECONDS] [COMMAND ...]\n"
               "                         play the gateway on 127.0.0.1:PORT: take N client logins in a\n"
               "                         row (a wrong ID or key is answered 0x00), answer the client's\n"
               "                         probes (0xFB with 0xFA) for SECONDS, then run COMMAND on the\n"
               "                         first connection\n"
               "Exit status: 0 done, 1 the client could not be reached or did not accept, 2 usage.\n");
}

// A socket error code with what it means ("error 10061: connection refused").
std::string SocketError(int code) {
  // Codes missing from the switch print as the number alone. Callers pass 0 when Receive returned
  // 0, so 0 means an orderly close rather than a socket error.
  const char* meaning = nullptr;
  switch (code) {
    case WSAECONNREFUSED: meaning = "connection refused: nothing listens there"; break;
    case WSAETIMEDOUT: meaning = "timed out"; break;
    case WSAEWOULDBLOCK: meaning = "nothing came in time"; break;
    case WSAECONNRESET: meaning = "connection reset by the peer"; break;
    case WSAECONNABORTED: meaning = "connection aborted"; break;
    case WSAEHOSTUNREACH: meaning = "host unreachable"; break;
    case WSAENETUNREACH: meaning = "network unreachable"; break;
    case WSAEADDRINUSE: meaning = "address in use"; break;
    case WSAEADDRNOTAVAIL: meaning = "address not on this machine"; break;
    case WSAEACCES: meaning = "permission denied"; break;
    case WSAHOST_NOT_FOUND: meaning = "host not found"; break;
    case 0: meaning = "the peer closed the connection"; break;
    default: break;
  }
  return "error " + std::to_string(code) + (meaning ? std::string(": ") + meaning : std::string());
}

// What an acknowledgement byte means.
const char* AckMeaning(int ack) {
  // Bytes outside 0 to 5, such as a 0xFB probe, fall to the default text.
  switch (ack) {
    case 0: return "failed";
    case 1: return "accepted";
    case 2: return "still working";
    case 3: return "refused";
    case 4: return "stopped by the user";
    case 5: return "no data";
    default: return "not an acknowledgement";
  }
}

// The spooler status bits by name ("ready" for none).
std::string SpoolerStatusMeaning(std::uint32_t status) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kBits[] = {{platform::PRINTER_STATUS_PAUSED, "paused"},
               {platform::PRINTER_STATUS_ERROR, "error"},
               {platform::PRINTER_STATUS_PENDING_DELETION, "pending deletion"},
               {platform::PRINTER_STATUS_PAPER_JAM, "paper jam"},
               {platform::PRINTER_STATUS_PAPER_OUT, "paper out"},
               {platform::PRINTER_STATUS_MANUAL_FEED, "manual feed"},
               {platform::PRINTER_STATUS_PAPER_PROBLEM, "paper problem"},
               {platform::PRINTER_STATUS_OFFLINE, "offline"},
               {platform::PRINTER_STATUS_IO_ACTIVE, "I/O active"},
               {platform::PRINTER_STATUS_BUSY, "busy"},
               {platform::PRINTER_STATUS_PRINTING, "printing"},
               {platform::PRINTER_STATUS_OUTPUT_BIN_FULL, "output bin full"},
               {platform::PRINTER_STATUS_NOT_AVAILABLE, "not available"},
               {platform::PRINTER_STATUS_WAITING, "waiting"},
               {platform::PRINTER_STATUS_PROCESSING, "processing"},
               {platform::PRINTER_STATUS_INITIALIZING, "initializing"},
               {platform::PRINTER_STATUS_WARMING_UP, "warming up"},
               {platform::PRINTER_STATUS_TONER_LOW, "toner low"},
               {platform::PRINTER_STATUS_NO_TONER, "no toner"},
               {platform::PRINTER_STATUS_PAGE_PUNT, "page punt"},
               {platform::PRINTER_STATUS_USER_INTERVENTION, "user intervention"},
               {platform::PRINTER_STATUS_OUT_OF_MEMORY, "out of memory"},
               {platform::PRINTER_STATUS_DOOR_OPEN, "door open"},
               {platform::PRINTER_STATUS_SERVER_UNKNOWN, "server unknown"},
               {platform::PRINTER_STATUS_POWER_SAVE, "power save"}};
  // rest starts as the whole status and loses each named bit as it is printed. Whatever remains is
  // set but absent from kBits and is appended in hex. The buffer of 32 holds even ", other bits
  // 0xffffffff".
  std::string text;
  std::uint32_t rest = status;
  for (const auto& bit : kBits) {
    if ((status & bit.bit) == 0) continue;
    text += text.empty() ? "" : ", ";
    text += bit.name;
    rest &= ~bit.bit;
  }
  if (rest != 0) {
    char other[32];
    std::snprintf(other, sizeof other, "%sother bits 0x%x", text.empty() ? "" : ", ", rest);
    text += other;
  }
  return text.empty() ? "ready" : text;
}

// Appends the low byte first and then the next byte; bits above 15 are dropped. For example,
// 0x1234 becomes 0x34 0x12.
void PutLe16(Bytes& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Assembles from byte at+3 down to byte at, which gives little-endian order. The caller must hold
// at least at+4 bytes.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Little-endian 16-bit read of bytes at and at+1; the caller must hold both.
unsigned Le16(const Bytes& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// Builds the 36-byte command header: a 20-byte NUL-padded printer field, then four LE32 values
// (the constant 2, the command, a length and a parameter). With printer "-1" and command 13 it is
// "-1" plus 18 NULs, 02 00 00 00, 0D 00 00 00, and eight zero bytes.
Bytes CommandHeader(const std::string& printer, std::uint32_t command, std::uint32_t length = 0,
                    std::uint32_t parameter = 0) {
  Bytes header(20, '\0');
  // The ID is cut to 19 bytes, so the field always ends in at least one NUL and the header stays
  // 20 bytes before the numbers are appended.
  header.replace(0, std::min<std::size_t>(printer.size(), 19), printer.substr(0, 19));
  PutLe32(header, 2);
  PutLe32(header, command);
  PutLe32(header, length);
  PutLe32(header, parameter);
  return header;
}

// Reads the whole file in binary mode. It fails only when the file cannot be opened; an empty file
// yields empty out and true.
bool ReadFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Talks to the client over a socket that is either its own or the gateway's adopted one. TLS runs
// over two memory BIOs, so OpenSSL never touches the socket. Flush moves OpenSSL's output to the
// socket, and Fill feeds received bytes into it. Write and Read pick TLS once m_ssl exists and
// plain transfer before that.
class Connection {
 public:
  // m_own is declared before m_socket, so it is constructed before the reference binds to it. When
  // a socket is adopted, m_own stays unused.
  explicit Connection(const Options& options)
      : m_options(options), m_socket(options.adopted ? *options.adopted : m_own) {}
  // SSL_free also frees m_in and m_out, which SSL_set_bio handed over. Both frees accept null, so
  // a connection that never started TLS is fine.
  ~Connection() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }

  // Steps for a direct connection: set the timeout, connect, read the client's first byte (only
  // 0x00 or 0x80 is accepted), then start TLS if --tls gave a CA.
  bool Open() {
    // A gateway connection is logged in and past the client's Ack0 already.
    if (m_options.adopted != nullptr) return m_options.tlsCa.empty() || StartTls();
    if (!m_socket.SetBlocking(m_options.timeoutMs) || !m_socket.Connect(m_options.host, m_options.port)) {
      std::fprintf(stderr, "qvserver: cannot connect to %s:%u (%s)\n", m_options.host.c_str(), m_options.port,
                   SocketError(platform::WSAGetLastError()).c_str());
      return false;
    }
    Bytes ack0;
    // m_ssl is still null here, so this reads plaintext.
    if (!Read(1, ack0)) return false;
    if (ack0[0] != 0x00 && static_cast<unsigned char>(ack0[0]) != 0x80) {
      std::fprintf(stderr, "qvserver: unexpected first byte 0x%02x\n", static_cast<unsigned char>(ack0[0]));
      return false;
    }
    return m_options.tlsCa.empty() || StartTls();
  }

  // Under TLS, the whole buffer is encrypted in one SSL_write into m_out. Flush then sends the
  // ciphertext, so every Write leaves nothing pending.
  bool Write(const Bytes& bytes) {
    if (m_ssl != nullptr) {
      if (SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        return TlsFailed("encrypting");
      }
      return Flush();
    }
    return WritePlain(bytes);
  }

  // Loops because Send may take only part of the buffer. Any result of 0 or less fails the whole
  // write.
  bool WritePlain(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      int n = m_socket.Send(bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) {
        std::fprintf(stderr, "qvserver: send failed (%s)\n", SocketError(platform::WSAGetLastError()).c_str());
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // With an empty m_in, SSL_read reports WANT_READ instead of end of file because of
  // BIO_set_mem_eof_return. Pending output is flushed first, since OpenSSL may need to send before
  // it can read, and then one more chunk is received. Any other error, including the client's
  // close_notify, fails.
  bool Read(std::size_t count, Bytes& out) {
    if (m_ssl == nullptr) return ReadPlain(count, out);
    out.clear();
    char buffer[16384];
    while (out.size() < count) {
      const int n = SSL_read(m_ssl, buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ || !Flush() || !Fill()) {
        return TlsFailed("decrypting");
      }
    }
    return true;
  }

  // Receives until exactly count bytes arrive. A close or error midway reports how many bytes came
  // and returns false.
  bool ReadPlain(std::size_t count, Bytes& out) {
    out.clear();
    char buffer[4096];
    while (out.size() < count) {
      int n = m_socket.Receive(buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
      if (n <= 0) {
        std::fprintf(stderr, "qvserver: connection ended after %zu of %zu bytes (%s)\n", out.size(), count,
                     SocketError(n == 0 ? 0 : platform::WSAGetLastError()).c_str());
        return false;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The acknowledgement byte; 2 (still working) is waited through.
  bool Ack(int& ack) {
    Bytes b;
    do {
      if (!Read(1, b)) return false;
      ack = static_cast<unsigned char>(b[0]);
      // Through a gateway, a keep-alive probe sent before the client saw our header.
    } while (ack == 2 || (m_options.adopted != nullptr && ack == 0xFB));
    return true;
  }

  // Succeeds only on acknowledgement 1. Any other value is printed with its meaning, and what
  // names the step that was answered.
  bool ExpectOk(const char* what) {
    int ack = -1;
    if (!Ack(ack)) return false;
    if (ack != 1) {
      std::fprintf(stderr, "qvserver: %s answered with acknowledgement %d (%s)\n", what, ack, AckMeaning(ack));
      return false;
    }
    return true;
  }

  // Waits until the client closes the connection.
  void Drain() {
    char c;
    while (m_socket.Receive(&c, 1) > 0) {
    }
  }

  // SSL_shutdown puts close_notify into m_out. Flush must send it before the socket closes, or the
  // client never sees it.
  void Close() {
    if (m_ssl != nullptr) {
      SSL_shutdown(m_ssl);
      Flush();
    }
    m_socket.Close();
  }

 private:
  // Command 16, then the server's side of the handshake, which requires the client's certificate
  // issued by the CA.
  bool StartTls() {
    if (!WritePlain(CommandHeader(m_options.printer, 16))) return false;
    Bytes ack;
    if (!ReadPlain(1, ack)) return false;
    if (ack[0] != 1) {
      // 3: the client has no certificate to present (its "CertName" is empty or names none that
      // its store holds with a key).
      const int code = static_cast<unsigned char>(ack[0]);
      std::fprintf(stderr, "qvserver: the encryption start answered with acknowledgement %d (%s%s)\n", code,
                   AckMeaning(code),
                   code == 3 ? ": the client has no usable certificate; see its \"CertName\" and \"CertStore\"" : "");
      return false;
    }
    m_ctx = SSL_CTX_new(TLS_server_method());
    // The certificate chain file, the PEM key and the CA used to verify the client must all load,
    // or nothing is sent.
    if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, m_options.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, m_options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(m_ctx, m_options.tlsCa.c_str(), nullptr) != 1) {
      return TlsFailed("loading the certificates");
    }
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    m_ssl = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // A read from the empty input BIO then returns -1 with retry set. OpenSSL reports WANT_READ,
    // so the loop knows to call Fill.
    BIO_set_mem_eof_return(m_in, -1);
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
    // Each step's output, such as the server's hello or its final flight, is flushed before the
    // result is checked. That sends the last messages even when the handshake has just completed.
    // Only WANT_READ is retried, after one Fill.
    for (;;) {
      const int result = SSL_do_handshake(m_ssl);
      if (!Flush()) return false;
      if (result == 1) return true;
      if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ || !Fill()) return TlsFailed("the handshake");
    }
  }

  // Sends what the TLS session wrote.
  bool Flush() {
    // Takes everything pending in m_out at once. Nothing pending returns true without touching the
    // socket.
    Bytes out(BIO_ctrl_pending(m_out), '\0');
    if (out.empty()) return true;
    BIO_read(m_out, out.data(), static_cast<int>(out.size()));
    return WritePlain(out);
  }

  // Receives what the client sent next into the TLS session.
  bool Fill() {
    char buffer[16384];
    const int n = m_socket.Receive(buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "qvserver: connection ended during TLS (%s)\n",
                   SocketError(n == 0 ? 0 : platform::WSAGetLastError()).c_str());
      return false;
    }
    BIO_write(m_in, buffer, n);
    return true;
  }

  // Empties OpenSSL's error queue onto one stderr line. It always returns false so callers can
  // return its result directly.
  bool TlsFailed(const char* what) {
    std::fprintf(stderr, "qvserver: TLS failed in %s", what);
    while (const unsigned long code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      std::fprintf(stderr, "; %s", text);
    }
    std::fprintf(stderr, "\n");
    return false;
  }

  const Options& m_options;
  platform::AsyncSocket m_own;
  platform::AsyncSocket& m_socket;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  BIO* m_in = nullptr;   // owned by m_ssl
  BIO* m_out = nullptr;  // owned by m_ssl
};

// Builds the 16-byte fixed part and the text tail. The fixed part holds: LE16 total size, LE16 0,
// LE16 offsets of the 8-bit user and document, LE32 0, and LE16 offsets of the UTF-8 user and
// document. Offsets count from the header start, and an empty text keeps offset 0. With the
// default user, no document and an 8-bit form of 8 bytes, the 8-bit user sits at 16, the UTF-8
// user at 25, and the size is 34.
Bytes JobHeader(const Options& options) {
  // A JOBINFO_V2: the 8-bit names after 16 fixed bytes, then their UTF-8 forms.
  std::vector<std::string> texts;
  std::vector<unsigned> offsets(4, 0);
  Bytes tail;
  // Each text is stored NUL-terminated, and its offset is recorded before appending, so it points
  // at the text's first byte.
  auto place = [&](const std::string& text, int slot) {
    if (text.empty()) return;
    offsets[slot] = static_cast<unsigned>(16 + tail.size());
    tail += text;
    tail += '\0';
  };
  const std::string user = options.user.empty() ? "qvserver" : options.user;
  place(platform::Utf8ToAnsi(user), 0);
  place(platform::Utf8ToAnsi(options.document), 1);
  place(user, 2);
  place(options.document, 3);
  Bytes header;
  PutLe16(header, static_cast<unsigned>(16 + tail.size()));
  PutLe16(header, 0);  // raw job
  PutLe16(header, offsets[0]);
  PutLe16(header, offsets[1]);
  PutLe32(header, 0);
  PutLe16(header, offsets[2]);
  PutLe16(header, offsets[3]);
  return header + tail;
}

// Order: read the file, check the command, open, send the command header and await 1. For command
// 13, send the job header and await 1. Then send packets, each acknowledged before the next. A
// packet is LE16 sequence, LE32 compressed size, LE32 raw size and the zlib data.
int SendRaw(const Options& options, const std::string& path) {
  Bytes data;
  if (!ReadFile(path, data)) {
    std::fprintf(stderr, "qvserver: cannot read %s\n", path.c_str());
    return 1;
  }
  if (options.command != 7 && options.command != 13) {
    std::fprintf(stderr, "qvserver: raw jobs use command 13 or 7\n");
    return 2;
  }
  Connection conn(options);
  if (!conn.Open()) return 1;
  if (!conn.Write(CommandHeader(options.printer, options.command)) || !conn.ExpectOk("the command header"))
    return 1;
  if (options.command == 13 && (!conn.Write(JobHeader(options)) || !conn.ExpectOk("the job header"))) return 1;
  // Example with 150000 bytes at 65536: packets of 65536 (sequence 1), 65536 (sequence 2) and
  // 18928 (sequence 0, the last).
  const std::size_t size = options.packetSize ? options.packetSize : 65536;
  std::size_t offset = 0;
  unsigned sequence = 1;
  // do-while, so an empty file still sends one packet: raw size 0, sequence 0.
  do {
    const std::size_t n = std::min(size, data.size() - offset);
    const bool last = offset + n >= data.size();
    // compressBound gives zlib's worst case for n bytes. The buffer is then cut to the size
    // compress reports.
    uLongf packedSize = compressBound(static_cast<uLong>(n));
    Bytes packed(packedSize, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
             reinterpret_cast<const Bytef*>(data.data() + offset), static_cast<uLong>(n));
    packed.resize(packedSize);
    Bytes packet;
    // Sequence numbers count from 1 and skip 0, which marks the last packet.
    if ((sequence & 0xFFFF) == 0) ++sequence;
    PutLe16(packet, last ? 0 : (sequence++ & 0xFFFF));
    PutLe32(packet, static_cast<std::uint32_t>(packed.size()));
    PutLe32(packet, static_cast<std::uint32_t>(n));
    packet += packed;
    if (!conn.Write(packet) || !conn.ExpectOk("a packet")) return 1;
    offset += n;
  } while (offset < data.size());
  conn.Close();
  std::printf("sent %zu bytes with command %u\n", data.size(), options.command);
  return 0;
}

// minizip writes to a path, so the archive is built in a mkstemp file and read back. The file is
// removed in every case once mkstemp succeeds. zipClose runs whenever the archive opened, and its
// result is also required. The zeroed zip_fileinfo gives the entry a zero time and zero
// attributes.
bool ZipOneFile(const std::string& entryName, const Bytes& data, Bytes& zip) {
  char scratch[] = "/tmp/qvserver-XXXXXX";
  int fd = mkstemp(scratch);
  if (fd < 0) return false;
  close(fd);
  bool ok = false;
  if (zipFile z = zipOpen64(scratch, APPEND_STATUS_CREATE)) {
    zip_fileinfo info{};
    ok = zipOpenNewFileInZip(z, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                             Z_DEFAULT_COMPRESSION) == ZIP_OK &&
         zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK &&
         zipCloseFileInZip(z) == ZIP_OK;
    ok = zipClose(z, nullptr) == ZIP_OK && ok;
  }
  ok = ok && ReadFile(scratch, zip);
  unlink(scratch);
  return ok;
}

// The command header carries the ZIP's size as its length. The archive then follows in pieces of
// the packet size with no acknowledgement between them, and one acknowledgement covers the whole
// file.
int SendSpool(const Options& options, const std::string& path) {
  Bytes data, zip;
  if (!ReadFile(path, data)) {
    std::fprintf(stderr, "qvserver: cannot read %s\n", path.c_str());
    return 1;
  }
  // Without a '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path becomes the
  // entry name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (!ZipOneFile(name, data, zip)) {
    std::fprintf(stderr, "qvserver: cannot build the ZIP archive\n");
    return 1;
  }
  Connection conn(options);
  if (!conn.Open()) return 1;
  if (!conn.Write(CommandHeader(options.printer, 1, static_cast<std::uint32_t>(zip.size()))) ||
      !conn.ExpectOk("the command header"))
    return 1;
  const std::size_t piece = options.packetSize ? options.packetSize : 65536;
  for (std::size_t offset = 0; offset < zip.size(); offset += piece)
    if (!conn.Write(zip.substr(offset, piece))) return 1;
  if (!conn.ExpectOk("the spool file")) return 1;
  conn.Close();  // the client prints when the server closes
  std::printf("sent %zu bytes as a spool archive of %zu bytes\n", data.size(), zip.size());
  return 0;
}

// Takes up to max bytes from at and stops at the first NUL. at must not exceed b.size(), or substr
// throws.
std::string Field(const Bytes& b, std::size_t at, std::size_t max) {
  std::string s = b.substr(at, max);
  return s.substr(0, s.find('\0'));
}

// After acknowledgement 1 comes an LE32 body length and then the body: LE16 count, LE16 current
// (signed, so 0xFFFF prints -1), then count records. A record that runs past the body returns 1,
// but any lines printed before it remain.
int ListPrinters(const Options& options, bool wide) {
  Connection conn(options);
  if (!conn.Open()) return 1;
  Bytes size, body;
  if (!conn.Write(CommandHeader(options.printer, wide ? 14 : 2)) || !conn.ExpectOk("the list command") ||
      !conn.Read(4, size) || !conn.Read(Le32(size, 0), body))
    return 1;
  if (body.size() < 4) return 1;
  const unsigned count = Le16(body, 0);
  const int current = static_cast<std::int16_t>(Le16(body, 2));
  std::printf("%u printers, current %d\n", count, current);
  std::size_t at = 4;
  for (unsigned i = 0; i < count; ++i) {
    // A narrow record has a 12-byte ID, an 8-byte class and an LE16 length of the text that
    // follows. A wide record has an LE16 ID, a 16-byte UTF-16 class and the same LE16 length. In
    // both, the length sits in the last two fixed bytes.
    const std::size_t fixed = wide ? 20 : 22;
    if (at + fixed > body.size()) return 1;
    const unsigned rest = Le16(body, at + fixed - 2);
    if (at + fixed + rest > body.size()) return 1;
    std::string id, cls, name, driver;
    const Bytes tail = body.substr(at + fixed, rest);
    if (wide) {
      id = std::to_string(static_cast<std::int16_t>(Le16(body, at)));
      cls = platform::Utf16LeBytesToUtf8(body.data() + at + 2, 16);
      std::size_t end = 0;
      while (end + 1 < tail.size() && (tail[end] || tail[end + 1])) end += 2;
      name = platform::Utf16LeBytesToUtf8(tail.data(), end);
      // The driver starts after the name's two-byte terminator. With no bytes left there, start is
      // past the tail, and the driver stays empty.
      std::size_t start = end + 2, stop = start;
      while (stop + 1 < tail.size() && (tail[stop] || tail[stop + 1])) stop += 2;
      driver = start < tail.size() ? platform::Utf16LeBytesToUtf8(tail.data() + start, stop - start) : "";
    } else {
      id = Field(body, at, 12);
      cls = Field(body, at + 12, 8);
      name = Field(tail, 0, tail.size());
      // The driver exists only if bytes follow the name's NUL. This also keeps Field's start
      // within the tail.
      driver = name.size() + 1 < tail.size() ? Field(tail, name.size() + 1, tail.size()) : "";
    }
    // The wide class is converted from all 16 bytes, so it can carry NUL characters that must be
    // cut before printing.
    cls = cls.substr(0, cls.find('\0'));
    std::printf("%s\t%s\t%s\t%s\n", id.c_str(), cls.c_str(), name.c_str(), driver.c_str());
    at += fixed + rest;
  }
  return 0;
}

// Serves commands 8, 9, 12 and 19 alike: after acknowledgement 1, one LE32 value is read and
// printed unsigned.
int QueryValue(const Options& options, std::uint32_t command, const char* label) {
  Connection conn(options);
  if (!conn.Open()) return 1;
  Bytes value;
  if (!conn.Write(CommandHeader(options.printer, command)) || !conn.ExpectOk(label) || !conn.Read(4, value))
    return 1;
  std::printf("%s %u\n", label, Le32(value, 0));
  return 0;
}

// The reply is a 14-byte record. Only bytes 4 to 7 (spooler status) and 8 to 11 (list status) are
// printed.
int QueryStatus(const Options& options) {
  Connection conn(options);
  if (!conn.Open()) return 1;
  Bytes record;
  if (!conn.Write(CommandHeader(options.printer, 20)) || !conn.ExpectOk("status") || !conn.Read(14, record))
    return 1;
  std::printf("spooler status 0x%x (%s), list status 0x%x\n", Le32(record, 4),
              SpoolerStatusMeaning(Le32(record, 4)).c_str(), Le32(record, 8));
  return 0;
}

// A port number of 1 to 65535 written in decimal digits alone.
bool ParsePort(const std::string& text, unsigned& port) {
  // The five-digit cap keeps strtoul far from overflow. A sign, spaces or hex are rejected by the
  // digit check, and "0" and "65536" fail the range check.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  port = static_cast<unsigned>(value);
  return true;
}

// words[0] must exist; main guarantees it. Only raw and spool take a further word, and the others
// ignore extra words. The result is the exit status: 0, 1, or 2 for usage.
int RunCommand(const Options& options, const std::vector<std::string>& words, bool wide) {
  const std::string& what = words[0];
  if ((what == "raw" || what == "spool") && words.size() != 2) {
    std::fprintf(stderr, "qvserver: %s takes one FILE\n", what.c_str());
    Usage();
    return 2;
  }
  if (what == "raw") return SendRaw(options, words[1]);
  if (what == "spool") return SendSpool(options, words[1]);
  if (what == "list") return ListPrinters(options, wide);
  if (what == "status") return QueryStatus(options);
  if (what == "revision") return QueryValue(options, 19, "revision");
  if (what == "packetsize") return QueryValue(options, 8, "packetsize");
  if (what == "bandwidth") return QueryValue(options, 9, "bandwidth");
  if (what == "billing") return QueryValue(options, 12, "billing");
  std::fprintf(stderr, "qvserver: unknown command %s\n", what.c_str());
  Usage();
  return 2;
}

// answer is sent on a matching login; main masks it to one byte. Any value other than 1 makes
// LogIn drain and give up the connection. A holdSeconds of 0 skips the probe loop.
struct GatewayOptions {
  unsigned listenPort = 0;
  std::uint32_t uid = 0;
  std::uint32_t key = 0;
  int answer = 1;
  bool answerProbes = true;
  unsigned connections = 1;
  double holdSeconds = 0;
};

// Listens on the loopback address and serves connections one after another. Each one is logged in,
// held while its probes are answered and then closed. Only the first runs the command, over the
// same socket through Options::adopted. Say stamps every event with the seconds since
// construction.
class Gateway {
 public:
  Gateway(const Options& options, const GatewayOptions& gateway)
      : m_options(options), m_gateway(gateway), m_start(std::chrono::steady_clock::now()) {}

  // A failed accept ends the run with 1. A failed login or hold only moves on to the next
  // connection. The result comes only from the first connection's command; if that connection
  // fails before the command, the run returns 0.
  int Run(const std::vector<std::string>& command, bool wide) {
    if (!m_listener.Create(m_gateway.listenPort, "127.0.0.1") || !m_listener.Listen(5) ||
        !m_listener.SetBlocking(m_options.timeoutMs)) {
      std::fprintf(stderr, "qvserver: cannot listen on 127.0.0.1:%u (%s)\n", m_gateway.listenPort,
                   SocketError(platform::WSAGetLastError()).c_str());
      return 1;
    }
    Say("listening on 127.0.0.1:%u", m_gateway.listenPort);
    int result = 0;
    for (unsigned n = 1; n <= m_gateway.connections; ++n) {
      platform::AsyncSocket link;
      if (!m_listener.Accept(link)) {
        std::fprintf(stderr, "qvserver: no connection %u within %u ms (%s)\n", n, m_options.timeoutMs,
                     SocketError(platform::WSAGetLastError()).c_str());
        return 1;
      }
      link.SetBlocking(m_options.timeoutMs);
      Say("connection %u", n);
      if (!LogIn(link)) continue;
      if (!Hold(link)) continue;
      if (n == 1 && !command.empty()) {
        // The copy points at link, which lives until the end of this iteration and so outlasts the
        // Connection inside RunCommand. Connection::Open then skips connecting and the first-byte
        // check.
        Options adopted = m_options;
        adopted.adopted = &link;
        result = RunCommand(adopted, command, wide);
        Say("command ended with %d", result);
      }
      link.Close();
    }
    return result;
  }

 private:
  // The format attribute numbers its arguments from 2 because the implicit this is argument 1. The
  // flush keeps lines in time order when stdout is a pipe.
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    std::printf("[%8.3f] ", seconds);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
  }

  // The login (client ID and key), the answer and the client's Ack0; false when the connection
  // ends there.
  bool LogIn(platform::AsyncSocket& link) {
    unsigned char login[8];
    if (!ReadExactly(link, login, sizeof login)) {
      Say("closed before the login");
      return false;
    }
    // login[3] is widened first because shifting a promoted int by 24 overflows for bytes of 0x80
    // and above.
    const std::uint32_t uid = login[0] | login[1] << 8 | login[2] << 16 | static_cast<std::uint32_t>(login[3]) << 24;
    const std::uint32_t key = login[4] | login[5] << 8 | login[6] << 16 | static_cast<std::uint32_t>(login[7]) << 24;
    const bool match = uid == m_gateway.uid && key == m_gateway.key;
    Say("login %02x%02x%02x%02x %02x%02x%02x%02x (%s)", login[0], login[1], login[2], login[3], login[4], login[5],
        login[6], login[7], match ? "accepted" : "wrong ID or key");
    const unsigned char answer = match ? static_cast<unsigned char>(m_gateway.answer) : 0x00;
    link.Send(&answer, 1);
    Say("answer 0x%02x", answer);
    unsigned char ack0 = 0;
    if (!ReadExactly(link, &ack0, 1)) {
      Say("closed after the answer");
      return false;
    }
    Say("ack0 0x%02x", ack0);
    // A refused login, or an accepted one answered with something other than 1, is kept open until
    // the client closes it.
    if (answer != 1) {
      Drain(link);
      return false;
    }
    return true;
  }

  // Answers the client's probes for the hold time; false when the client closed meanwhile.
  bool Hold(platform::AsyncSocket& link) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(m_gateway.holdSeconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      link.SetBlocking(static_cast<DWORD>(std::max<long long>(1, std::min<long long>(left.count(), 200))));
      unsigned char byte = 0;
      const int n = link.Receive(&byte, 1);
      // A timeout means no probe arrived yet. A close (0) or any other error means the client has
      // gone.
      if (n == 0 || (n < 0 && platform::WSAGetLastError() != WSAETIMEDOUT)) {
        Say("closed by the client");
        return false;
      }
      if (n < 0) continue;
      if (byte != 0xFB) {
        Say("unexpected byte 0x%02x", byte);
        continue;
      }
      if (m_gateway.answerProbes) {
        const unsigned char answer = 0xFA;
        link.Send(&answer, 1);
      }
      Say("probe%s", m_gateway.answerProbes ? " answered" : "");
    }
    link.SetBlocking(m_options.timeoutMs);
    return true;
  }

  // Like ReadPlain, but silent; callers log through Say instead.
  bool ReadExactly(platform::AsyncSocket& link, unsigned char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const int n = link.Receive(out + done, static_cast<int>(count - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits until the client closes.
  void Drain(platform::AsyncSocket& link) {
    unsigned char byte;
    while (link.Receive(&byte, 1) > 0) {
    }
    Say("closed by the client");
  }

  // Both references point into main's locals, which outlive the Gateway.
  const Options& m_options;
  const GatewayOptions& m_gateway;
  platform::AsyncSocket m_listener;
  const std::chrono::steady_clock::time_point m_start;
};

}  // namespace

// One pass over the arguments. Options may appear anywhere, and other words are collected in
// order. next() exits with 2 when a value is missing. --uid, --key and --answer use base 0, so 0x
// prefixes work. A lone "-" counts as a word.
int main(int argc, char** argv) {
  Options options;
  GatewayOptions gateway;
  std::vector<std::string> words;
  bool wide = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qvserver: %s needs a value after it\n", argv[i]);
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") options.host = next();
    else if (arg == "--port") {
      if (!ParsePort(next(), options.port)) {
        // next() has already advanced i, so argv[i] is the rejected value.
        std::fprintf(stderr, "qvserver: --port %s is not a port number (1 to 65535)\n", argv[i]);
        return 2;
      }
    }
    else if (arg == "--printer") options.printer = next();
    else if (arg == "--packet") options.packetSize = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    else if (arg == "--timeout") options.timeoutMs = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    else if (arg == "--command") options.command = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    else if (arg == "--user") options.user = next();
    else if (arg == "--document") options.document = next();
    else if (arg == "--wide") wide = true;
    else if (arg == "--listen") gateway.listenPort = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    else if (arg == "--uid") gateway.uid = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
    else if (arg == "--key") gateway.key = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
    else if (arg == "--answer") gateway.answer = static_cast<int>(std::strtoul(next().c_str(), nullptr, 0)) & 0xFF;
    else if (arg == "--no-ayt") gateway.answerProbes = false;
    else if (arg == "--connections") gateway.connections = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    else if (arg == "--hold") gateway.holdSeconds = std::strtod(next().c_str(), nullptr);
    else if (arg == "--tls") {
      // --tls takes three values in a row: CA, certificate, key.
      options.tlsCa = next();
      options.tlsCert = next();
      options.tlsKey = next();
    }
    else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "qvserver: unknown option %s\n", arg.c_str());
      Usage();
      return 2;
    } else words.push_back(arg);
  }
  if (words.empty()) {
    std::fprintf(stderr, "qvserver: no command given\n");
    Usage();
    return 2;
  }
  // Words after "gateway" become the command run on the first connection. With none, it only takes
  // logins and answers probes.
  if (words[0] == "gateway") {
    words.erase(words.begin());
    if (gateway.listenPort == 0) {
      std::fprintf(stderr, "qvserver: gateway needs --listen PORT\n");
      Usage();
      return 2;
    }
    Gateway gatewayMode(options, gateway);
    return gatewayMode.Run(words, wide);
  }
  return RunCommand(options, words, wide);
}
