// A private output directory for the renderer stand-in and readers of what it wrote.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProtoTestKit.h"
#include "jobs/QVViewHandler.h"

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

}  // namespace prototest
