// The job data path: a 64 MiB raw job in 64 KiB packets through the protocol engine, in plain
// and inside TLS, beside zlib's own uncompress and libdeflate's decompression of the same
// packets. All report bytes per second of job data; the engine is meant to reach three times
// zlib's uncompress.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/JobPackets.h"
#include "jobs/protocol/DataComm.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/tls/QVClntSSL.h"
#include "tests/support/TlsTestSupport.h"

namespace {

constexpr size_t kJobSize = 64u << 20;
constexpr size_t kPacketSize = 64u << 10;

struct Packet {
  std::vector<BYTE> wire;  // packet header and compressed data
  size_t compressedOffset = PACKET_HEADER_SIZE;
};

// The kinds of job data: what drivers send differs a lot in how it compresses and in how much
// faster libdeflate inflates it than zlib, so the figures are given for each.
enum DataKind : int64_t {
  kTextWithNoise = 0,  // runs of command text with one random byte in five; compresses about 2:1
  kRasterPage = 1,     // 600 dpi monochrome raster rows of glyphs and blank lines; about 4:1
  kPostScript = 2,     // a PostScript page description drawing lines of text; about 6:1
};

const char* KindName(int64_t kind) {
  return kind == kRasterPage ? "raster page" : kind == kPostScript ? "PostScript page" : "text with noise";
}

std::string TextWithNoise() {
  std::string data(kJobSize, '\0');
  unsigned state = 12345;
  for (size_t i = 0; i < kJobSize; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = (state >> 16) % 5 == 0 ? static_cast<char>(state >> 24) : "ESC*p100x200Y page text "[i % 24];
  }
  return data;
}

std::vector<Packet> MakePackets(const std::string& data) {
  std::vector<Packet> out;
  std::vector<BYTE> packed(compressBound(kPacketSize));
  for (size_t done = 0; done < kJobSize; done += kPacketSize) {
    uLongf size = packed.size();
    compress(packed.data(), &size, reinterpret_cast<const Bytef*>(data.data() + done), kPacketSize);
    Packet p;
    p.wire.resize(PACKET_HEADER_SIZE + size);
    const bool last = done + kPacketSize >= kJobSize;
    PutLe16(p.wire.data(), last ? 0 : 1);
    PutLe32(p.wire.data() + 2, static_cast<DWORD>(size));
    PutLe32(p.wire.data() + 6, static_cast<DWORD>(kPacketSize));
    std::copy(packed.begin(), packed.begin() + size, p.wire.begin() + PACKET_HEADER_SIZE);
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<Packet>& Packets(int64_t kind = kTextWithNoise) {
  static const std::vector<Packet> text = MakePackets(TextWithNoise());
  static const std::vector<Packet> raster = MakePackets(qvbench::RasterPage(kJobSize));
  static const std::vector<Packet> postScript = MakePackets(qvbench::PostScriptPage(kJobSize));
  return kind == kRasterPage ? raster : kind == kPostScript ? postScript : text;
}

class MemoryComm : public CDataComm {
 public:
  BOOL IsConnSvcMode() override { return FALSE; }
  void Disconnect() override {}
  int Send(const void* data, int length) override {
    ++sends;
    if (keep) kept.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return length;
  }
  BOOL GetPeerAddress(std::string& out) override {
    out = "127.0.0.1";
    return TRUE;
  }
  size_t sends = 0;
  bool keep = false;
  std::string kept;
};

class DiscardOutput : public IPrintOutput {
 public:
  int OpenPrintStream(int, const char*, const char*, int) override { return 0; }
  int WritePrintStream(const BYTE* data, UINT length, BOOL, BOOL) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
    return 0;
  }
  void ClosePrintStream() override {}
  void AbortPrintStream() override {}
};

void BM_ZlibUncompress(benchmark::State& state) {
  const auto& packets = Packets(state.range(0));
  state.SetLabel(KindName(state.range(0)));
  std::vector<BYTE> out(kPacketSize);
  for (auto _ : state) {
    for (const Packet& p : packets) {
      uLongf size = out.size();
      uncompress(out.data(), &size, p.wire.data() + p.compressedOffset,
                 p.wire.size() - p.compressedOffset);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobSize));
}

void BM_LibdeflateDecompress(benchmark::State& state) {
  const auto& packets = Packets(state.range(0));
  state.SetLabel(KindName(state.range(0)));
  std::vector<BYTE> out(kPacketSize);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    for (const Packet& p : packets) {
      size_t size = 0;
      libdeflate_zlib_decompress(decompressor, p.wire.data() + p.compressedOffset,
                                 p.wire.size() - p.compressedOffset, out.data(), out.size(),
                                 &size);
      benchmark::DoNotOptimize(out.data());
    }
  }
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobSize));
}

void BM_ProtoRawJob(benchmark::State& state) {
  const auto& packets = Packets(state.range(0));
  state.SetLabel(KindName(state.range(0)));
  CClientContext context;
  context.createPrintOutput = [] { return std::make_unique<DiscardOutput>(); };
  BYTE header[PROTO_HEADER_SIZE] = {'3'};
  PutLe32(header + 20, 2);
  PutLe32(header + 24, CMD_SEND_PRINT_DATA_COMPR);
  for (auto _ : state) {
    MemoryComm comm;
    comm.CreateProto(context, 0);
    CProto* proto = comm.GetProto();
    proto->InitPeerConn();
    proto->GetReceivedData(sizeof(header), header);
    for (const Packet& p : packets) {
      proto->GetReceivedData(static_cast<UINT>(p.wire.size()), p.wire.data());
    }
    if (proto->GetState() != CProto::GOTDATA) {
      state.SkipWithError("the job did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobSize));
}

// The same job inside TLS: the handshake and the server's encryption happen outside the timing;
// what is timed is the client decrypting the records and processing the job.
void BM_ProtoRawJobTls(benchmark::State& state) {
  struct Certificates : tlstest::CertFixture {
    Certificates() {
      AddClient("client.pem");
      TrustCa();
    }
  } certs;
  const auto& packets = Packets();
  CClientContext context;
  context.createPrintOutput = [] { return std::make_unique<DiscardOutput>(); };
  context.createTls = [] { return std::make_unique<CQVClntSSL>(tlstest::CertFixture::kClientName, 0); };
  BYTE header[PROTO_HEADER_SIZE] = {'3'};
  PutLe32(header + 20, 2);
  PutLe32(header + 24, CMD_START_ENCRYPTION);
  std::string command(PROTO_HEADER_SIZE, '\0');
  command[0] = '3';
  PutLe32(reinterpret_cast<BYTE*>(command.data()) + 20, 2);
  PutLe32(reinterpret_cast<BYTE*>(command.data()) + 24, CMD_SEND_PRINT_DATA_COMPR);
  for (auto _ : state) {
    state.PauseTiming();
    MemoryComm comm;
    comm.keep = true;
    comm.CreateProto(context, 0);
    CProto* proto = comm.GetProto();
    proto->InitPeerConn();
    proto->GetReceivedData(sizeof(header), header);
    tlstest::MemoryServer server(certs.server, certs.ca);
    std::string toClient;
    for (int round = 0; round < 10 && proto->GetState() == CProto::SSLHANDSHAKE; ++round) {
      const std::string fromClient = comm.kept.substr(round == 0 ? 2 : 0);  // Ack0 and ack 1 first
      comm.kept.clear();
      toClient = server.Accept(fromClient);
      proto->GetReceivedData(static_cast<UINT>(toClient.size()), reinterpret_cast<const BYTE*>(toClient.data()));
    }
    // The server takes the client's last flight and answers with its session tickets.
    std::string wire = server.Accept(comm.kept);
    comm.keep = false;
    wire += server.Send(command);
    for (const Packet& p : packets) {
      wire += server.Send(std::string(p.wire.begin(), p.wire.end()));
    }
    state.ResumeTiming();
    for (size_t pos = 0; pos < wire.size(); pos += kPacketSize) {
      const size_t n = std::min(kPacketSize, wire.size() - pos);
      proto->GetReceivedData(static_cast<UINT>(n), reinterpret_cast<const BYTE*>(wire.data() + pos));
    }
    if (proto->GetState() != CProto::GOTDATA) {
      state.SkipWithError("the job did not complete inside TLS");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobSize));
}

}  // namespace

BENCHMARK(BM_ZlibUncompress)->Arg(kTextWithNoise)->Arg(kRasterPage)->Arg(kPostScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdeflateDecompress)->Arg(kTextWithNoise)->Arg(kRasterPage)->Arg(kPostScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoRawJob)->Arg(kTextWithNoise)->Arg(kRasterPage)->Arg(kPostScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtoRawJobTls)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
