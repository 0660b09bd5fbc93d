// Fakes and wire builders for the protocol engine's tests.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobs/protocol/DataComm.h"
#include "jobs/output/PrintOutput.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoCommands.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/protocol/ClientContext.h"
#include "support/ClientTestSupport.h"

namespace prototest {

using Bytes = std::string;

// A transport that keeps what the engine sends.
class FakeComm : public CDataComm {
 public:
  BOOL IsConnSvcMode() override { return FALSE; }
  void Disconnect() override { disconnected = true; }
  int Send(const void* data, int length) override {
    sent.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return length;
  }
  BOOL GetPeerAddress(std::string& out) override {
    out = peerAddress;
    return TRUE;
  }
  // Takes what was sent so far.
  Bytes Take() {
    Bytes out;
    out.swap(sent);
    return out;
  }
  // Bytes go to the engine in receives of at most `piece` bytes.
  void Feed(const Bytes& bytes, size_t piece = 511) {
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
      const size_t n = std::min(piece, bytes.size() - pos);
      GetProto()->GetReceivedData(static_cast<UINT>(n),
                                  reinterpret_cast<const BYTE*>(bytes.data() + pos));
    }
  }
  void DestroyProto() { m_pProto.reset(); }
  void PauseReceive(BOOL pause) override { paused = pause != FALSE; }

  Bytes sent;
  bool disconnected = false;
  bool paused = false;
  std::string peerAddress = "127.0.0.1";
};

struct OpenCall {
  int printerID;
  bool hasUser;
  std::string user;
  bool hasDocument;
  std::string document;
  int jobType;
};

// Print output in memory.
struct PrintLog {
  std::vector<OpenCall> opens;
  Bytes data;
  std::vector<std::pair<bool, bool>> flags;  // (last, first) per block
  int closes = 0;
  int aborts = 0;
  int failOpen = 0;
  int failWrite = 0;
};

class FakePrintOutput : public IPrintOutput {
 public:
  explicit FakePrintOutput(PrintLog& log) : m_log(log) {}
  int OpenPrintStream(int printerID, const char* user, const char* document,
                      int jobType) override {
    m_log.opens.push_back({printerID, user != nullptr, user ? user : "", document != nullptr,
                           document ? document : "", jobType});
    return m_log.failOpen;
  }
  int WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) override {
    m_log.data.append(reinterpret_cast<const char*>(data), length);
    m_log.flags.emplace_back(last != 0, first != 0);
    return m_log.failWrite;
  }
  void ClosePrintStream() override { ++m_log.closes; }
  void AbortPrintStream() override { ++m_log.aborts; }

 private:
  PrintLog& m_log;
};

inline Bytes Le16(unsigned v) { return Bytes{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline Bytes Le32(DWORD v) {
  Bytes b(4, '\0');
  PutLe32(reinterpret_cast<BYTE*>(b.data()), v);
  return b;
}

// A command header.
inline Bytes Header(DWORD command, DWORD version = 2, const std::string& printerID = "3",
                    DWORD length = 0, DWORD parameter = 0) {
  Bytes id(20, '\0');
  id.replace(0, std::min<size_t>(printerID.size(), 20), printerID.substr(0, 20));
  return id + Le32(version) + Le32(command) + Le32(length) + Le32(parameter);
}

inline Bytes Compress(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// A packet: header and zlib data. originalSize overrides the announced size when not -1.
inline Bytes Packet(unsigned sequence, const Bytes& data, long long originalSize = -1) {
  const Bytes packed = Compress(data);
  const DWORD original = originalSize < 0 ? static_cast<DWORD>(data.size())
                                          : static_cast<DWORD>(originalSize);
  return Le16(sequence) + Le32(static_cast<DWORD>(packed.size())) + Le32(original) + packed;
}

// A JOBINFO: V1 when the UTF-8 names are absent and `v2` is false.
struct JobInfoFields {
  WORD flags = 0;
  std::string user;      // 8-bit (ANSI) text; empty: none
  std::string document;  // 8-bit; empty: none
  bool v2 = false;
  std::string utf8User;
  std::string utf8Document;
};

inline Bytes JobInfo(const JobInfoFields& fields) {
  const size_t fixed = fields.v2 ? 16 : 12;
  Bytes tail;
  auto place = [&](const std::string& text) -> WORD {
    if (text.empty()) return 0;
    const WORD offset = static_cast<WORD>(fixed + tail.size());
    tail += text;
    tail += '\0';
    return offset;
  };
  const WORD user = place(fields.user);
  const WORD document = place(fields.document);
  const WORD utf8User = fields.v2 ? place(fields.utf8User) : 0;
  const WORD utf8Document = fields.v2 ? place(fields.utf8Document) : 0;
  Bytes out = Le16(static_cast<unsigned>(fixed + tail.size())) + Le16(fields.flags) + Le16(user) +
              Le16(document) + Bytes(4, '\0');
  if (fields.v2) out += Le16(utf8User) + Le16(utf8Document);
  return out + tail;
}

inline Bytes Ack(std::initializer_list<int> acks) {
  Bytes out;
  for (int a : acks) out += static_cast<char>(a);
  return out;
}

// Serves command 1 so that its spool-file path runs.
class SpoolCommands : public CProtoCommands {
 public:
  BOOL CanPrintSpoolFile() override { return TRUE; }
  // Takes the file over, as a print-out does: reads it and deletes it.
  void PrintSpoolFile(CProto&, const std::string& path, CSpoolSpace::Reservation) override {
    printed.push_back(path);
    std::ifstream in(path, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
  }
  std::vector<std::string> printed;
  std::vector<std::string> contents;
};

// A context of fakes (printers 3 "Laser" and 7 "Colour", current printer "Current") and one
// connection over it.
class ProtoHarness {
 public:
  ProtoHarness() {
    client.printers = {{3, "Laser"}, {7, "Colour"}};
    client.current = "Current";
    client.Install(env);
    env.createPrintOutput = [this] { return std::make_unique<FakePrintOutput>(print); };
    env.nowMs = [this] { return now; };
    env.spoolSpace = &spoolSpace;
  }
  // A connection from the peer at `peerAddress`.
  void Connect(const std::string& peerAddress = "127.0.0.1") {
    comm = std::make_unique<FakeComm>();
    comm->peerAddress = peerAddress;
    comm->CreateProto(env, 0);
    proto()->InitPeerConn();
    ack0 = comm->Take();
  }
  CProto* proto() { return comm->GetProto(); }

  CClientContext env;
  clienttest::FakeClient client;
  PrintLog print;
  CSpoolSpace spoolSpace;
  double now = 1000.0;
  std::unique_ptr<FakeComm> comm;
  Bytes ack0;
};

}  // namespace prototest
