// The libraries that tell whether this process runs inside a remote session: CVdpApiDll (PCoIP),
// CWfApiDll (ICA) and CWtsApi32Dll (RDP). A wrapper whose entry point is missing answers 0.
#pragma once

#include "ica_plugin/system/Lib.h"

namespace Quorvane::DotQline {

extern "C" {
typedef int (*PFN_IsPCoIPSession)(void* reserved);
typedef int (*PFN_QuerySessionInformation)(void* server, unsigned sessionId, int informationClass, char** buffer,
                                           unsigned* bytes);
typedef void (*PFN_FreeMemory)(void* buffer);
}

class CVdpApiDll : public System::CLib {
 public:
  explicit CVdpApiDll(const char* path) : CLib(path, true) {}
  ~CVdpApiDll() override { UnloadLibrary(true); }
  int IsPCoIPSession() const { return m_isPcoip != nullptr ? m_isPcoip(nullptr) : 0; }

 protected:
  bool LoadFunctionAddresses() override { return Bind(m_isPcoip, "VDP_IsPCoIPSession", true, "VdpApiDll"); }
  void ResetFunctionAddresses() override { m_isPcoip = nullptr; }

 private:
  PFN_IsPCoIPSession m_isPcoip = nullptr;
};

// The query and release calls of an ICA or RDP session library, under their own names.
class CSessionQueryDll : public System::CLib {
 public:
  CSessionQueryDll(const char* path, const char* query, const char* release, const char* source)
      : CLib(path, true), m_queryName(query), m_releaseName(release), m_source(source) {}
  ~CSessionQueryDll() override { UnloadLibrary(true); }
  int Query(int informationClass, char** buffer, unsigned* bytes) const {
    return m_query != nullptr ? m_query(nullptr, 0xFFFFFFFFu, informationClass, buffer, bytes) : 0;
  }
  void Free(void* buffer) const {
    if (m_free != nullptr) m_free(buffer);
  }

 protected:
  bool LoadFunctionAddresses() override {
    return Bind(m_query, m_queryName, true, m_source) && Bind(m_free, m_releaseName, true, m_source);
  }
  void ResetFunctionAddresses() override {
    m_query = nullptr;
    m_free = nullptr;
  }

 private:
  const char* m_queryName;
  const char* m_releaseName;
  const char* m_source;
  PFN_QuerySessionInformation m_query = nullptr;
  PFN_FreeMemory m_free = nullptr;
};

class CWfApiDll : public CSessionQueryDll {
 public:
  explicit CWfApiDll(const char* path)
      : CSessionQueryDll(path, "WFQuerySessionInformationW", "WFFreeMemory", "WfApiDll") {}
};

class CWtsApi32Dll : public CSessionQueryDll {
 public:
  explicit CWtsApi32Dll(const char* path)
      : CSessionQueryDll(path, "WTSQuerySessionInformationW", "WTSFreeMemory", "WtsApi32Dll") {}
};

}  // namespace Quorvane::DotQline
