// A private output directory for the renderer stand-in and readers of what it wrote.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProtoTestSupport.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/renderer/QVViewHandler.h"
#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"

namespace prototest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class RendererDir {
 public:
  RendererDir() {
    char dir[] = "/tmp/qvrenderXXXXXX";
    m_dir = mkdtemp(dir);
    setenv("QV_RENDERER_OUTPUT_DIR", m_dir.c_str(), 1);
    for (const char* name : kSwitches) unsetenv(name);
  }
  ~RendererDir() {
    for (const std::string& name : Files()) unlink((m_dir + "/" + name).c_str());
    rmdir(m_dir.c_str());
    for (const char* name : kSwitches) unsetenv(name);
    unsetenv("QV_RENDERER_OUTPUT_DIR");
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(m_dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  // What the stand-in wrote for the job with that handle: "info", "data", "calls", "part".
  std::string Job(QVEMFJOB handle, const char* kind) const {
    return ReadFile(m_dir + "/job-" + std::to_string(handle) + "." + kind);
  }
  // Handles of every job opened so far.
  std::vector<QVEMFJOB> Jobs() const {
    std::vector<QVEMFJOB> handles;
    for (const std::string& name : Files()) {
      if (name.size() > 9 && name.compare(name.size() - 5, 5, ".info") == 0) {
        handles.push_back(std::stoll(name.substr(4, name.size() - 9)));
      }
    }
    std::sort(handles.begin(), handles.end());
    return handles;
  }

 private:
  static constexpr const char* kSwitches[] = {
      "QV_RENDERER_ASYNC",  "QV_RENDERER_FAIL_WRITE", "QV_RENDERER_FAIL_PRINT",
      "QV_RENDERER_SILENT", "QV_RENDERER_INACTIVE",   "QV_RENDERER_VERSION"};
  std::string m_dir;
};

// EMF print stream pieces.
inline Bytes EmfRecord(BYTE id, const Bytes& body) {
  return Bytes(1, static_cast<char>(id)) + Le32(static_cast<DWORD>(body.size() + 5)) + body;
}

// A DEVMODEW of 220 bytes with a driver-extra area of 16 bytes; its last 8 bytes are the trailer.
inline Bytes DevMode(const Bytes& trailer, unsigned dmSize = 220, unsigned extra = 16) {
  Bytes dm(dmSize + extra, '\0');
  dm.replace(68, 2, Le16(dmSize));
  dm.replace(70, 2, Le16(extra));
  if (!trailer.empty()) dm.replace(dmSize + extra - 8, trailer.size(), trailer);
  return dm;
}

inline Bytes QvpdTrailer(DWORD flags) { return Bytes("QVPD", 4) + Le32(flags); }

// The main window's part in renderer notifications: one goes to the connection whose job it
// names, found in the registry the connections' engines enter their jobs in.
struct NotifyWindow : QvWindowObject {
  CEventRegistry events;
  int unclaimed = 0;
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message != WM_RENDERER_NOTIFY) return 0;
    if (std::shared_ptr<CProto> proto = events.FindRendererJob(static_cast<QVEMFJOB>(lParam))) {
      proto->OnRendererNotification(static_cast<UINT>(wParam));
    } else {
      ++unclaimed;
    }
    return 0;
  }
};

// Pumps this thread's message loop until `count` answers have arrived or the time is up.
inline Bytes AnswersAfterPumping(FakeComm& comm, size_t count, int maxMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (comm.sent.size() < count && std::chrono::steady_clock::now() < end) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return comm.Take();
}

// Binds the stand-in with the switches set so far and starts an EMF job for printer 3 on a new
// connection; the answers to the job's start.
inline Bytes StartEmfJob(ProtoHarness& harness, CQVViewHandler& renderer, JobInfoFields fields) {
  if (!renderer.Load(CQVViewHandler::kLibraryName)) return "<renderer not bound>";
  harness.env.renderer = &renderer;
  harness.Connect();
  harness.comm->Feed(Header(13));
  fields.flags = JOB_EMF;
  harness.comm->Feed(JobInfo(fields));
  return harness.comm->Take();
}

// Sends the first `count` of the job's packets in lockstep (the next only after the answer to the
// previous one) and returns the answers; stops at the first answer other than 1.
inline Bytes SendInLockstep(FakeComm& comm, const std::vector<Bytes>& packets, size_t count) {
  Bytes answers;
  for (size_t i = 0; i < count && i < packets.size(); ++i) {
    comm.Feed(Packet(i + 1 == packets.size() ? 0 : 1, packets[i]));
    const Bytes answer = AnswersAfterPumping(comm, 1);
    answers += answer;
    if (answer != Ack({1})) break;
  }
  return answers;
}

}  // namespace prototest
