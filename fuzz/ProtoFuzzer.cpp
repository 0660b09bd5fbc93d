// Feeds arbitrary bytes, in arbitrary splits and interleaved with renderer notifications,
// keep-alive ticks and connection ends, into a protocol engine with in-memory collaborators.
// The print output checks that nothing is written outside an open job and that no job is both
// finished and thrown away. An input that starts with "TLS" is fed, after a command 16 that the
// client accepts, to the real TLS layer as the server's side of the handshake.
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "jobs/protocol/DataComm.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/tls/QVClntSSL.h"
#include "tests/support/ClientTestSupport.h"
#include "tests/support/TlsTestSupport.h"

namespace {

class NullComm : public CDataComm {
 public:
  BOOL IsConnSvcMode() override { return FALSE; }
  void Disconnect() override {}
  int Send(const void*, int length) override { return length; }
  BOOL GetPeerAddress(std::string& out) override {
    out = "127.0.0.1";
    return TRUE;
  }
};

class CheckedOutput : public IPrintOutput {
 public:
  int OpenPrintStream(int, const char* user, const char* document, int jobType) override {
    if (m_open || (jobType != 0 && jobType != 3)) abort();
    if (user) m_names += user;
    if (document) m_names += document;
    m_open = true;
    return 0;
  }
  int WritePrintStream(const BYTE* data, UINT length, BOOL, BOOL) override {
    if (!m_open) abort();
    if (length) m_sum += data[0] + data[length - 1];
    return 0;
  }
  void ClosePrintStream() override {
    if (!m_open) abort();
    m_open = false;
  }
  void AbortPrintStream() override {
    if (!m_open) abort();
    m_open = false;
  }

 private:
  bool m_open = false;
  unsigned m_sum = 0;
  std::string m_names;
};

// Printers 0 to 8, named "Printer <ID>".
clienttest::FakeClient& Client() {
  static clienttest::FakeClient* client = [] {
    auto* fake = new clienttest::FakeClient;
    fake->printers.clear();
    for (int id = 0; id <= 8; ++id) fake->printers.push_back({id, "Printer " + std::to_string(id)});
    fake->current = "Current";
    fake->bandwidth = 0;
    fake->billingId = 1;
    return fake;
  }();
  return *client;
}

double g_now = 0;

CQVViewHandler* Renderer() {
  static CQVViewHandler* renderer = [] {
    unsetenv("QV_RENDERER_OUTPUT_DIR");  // the stand-in then writes no files
    auto* handler = new CQVViewHandler;
    handler->Load(CQVViewHandler::kLibraryName);
    return handler;
  }();
  return renderer;
}

// A certificate store with a client certificate, made once.
struct FuzzCertificates : tlstest::CertFixture {
  FuzzCertificates() {
    AddClient("client.pem");
    TrustCa();
  }
};

const tlstest::CertFixture& Certificates() {
  static const FuzzCertificates certs;
  return certs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CClientContext context;
  Client().Install(context);
  context.renderer = Renderer();
  context.createPrintOutput = [] { return std::make_unique<CheckedOutput>(); };
  context.nowMs = [] { return g_now; };
  const bool tls = size >= 3 && memcmp(data, "TLS", 3) == 0;
  if (tls) {
    Certificates();
    context.createTls = [] {
      return std::make_unique<CQVClntSSL>(tlstest::CertFixture::kClientName, 0);
    };
  }

  NullComm comm;
  comm.CreateProto(context, 0);
  CProto* proto = comm.GetProto();
  proto->InitPeerConn();
  size_t pos = 0;
  if (tls) {
    BYTE header[PROTO_HEADER_SIZE] = {'1'};
    PutLe32(header + 20, 2);
    PutLe32(header + 24, CMD_START_ENCRYPTION);
    proto->GetReceivedData(sizeof(header), header);
    if (proto->GetState() != CProto::SSLHANDSHAKE) abort();
    pos = 3;
  }
  while (pos < size) {
    // A control byte: the low 6 bits give the receive's length, the top bits an event.
    const uint8_t control = data[pos++];
    switch (control >> 6) {
      case 1:
        proto->OnRendererNotification(control & 7);
        break;
      case 2:
        g_now += 30000;
        proto->OnKeepAliveTick();
        break;
      case 3:
        if ((control & 0x3F) == 0x3F) proto->OnConnClose();
        break;
      default:
        break;
    }
    const size_t n = std::min<size_t>((control & 0x3F) + 1, size - pos);
    proto->GetReceivedData(static_cast<UINT>(n), data + pos);
    pos += n;
  }
  return 0;
}
