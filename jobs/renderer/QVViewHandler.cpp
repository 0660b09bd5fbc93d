#include "jobs/renderer/QVViewHandler.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/DebugLog.h"

namespace {

const char* const kModule = "QVView";

// Directory of the running program, with a trailing '/'; empty when it cannot be read.
std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) {
    return {};
  }
  std::string dir(path, static_cast<size_t>(n));
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

template <typename F>
F Resolve(void* module, const char* name) {
  return reinterpret_cast<F>(dlsym(module, name));
}

}  // namespace

CQVViewHandler::~CQVViewHandler() { Unload(); }

BOOL CQVViewHandler::Load(const std::string& fileName) {
  if (fileName.empty()) {
    return FALSE;
  }
  Unload();
  // Only a name inside the program's directory is ever loaded: never a bare name that the
  // loader would search for.
  if (fileName.find('/') != std::string::npos) {
    LogMessage(LOG_ERROR, kModule, "LoadLibrary for '%s' failed with error %u", fileName.c_str(),
               static_cast<unsigned>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  const std::string dir = ProgramDirectory();
  if (dir.empty()) {
    LogMessage(LOG_ERROR, kModule, "LoadLibrary for '%s' failed with error %u", fileName.c_str(),
               static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    return FALSE;
  }
  return LoadFromPath(dir + fileName, fileName);
}

BOOL CQVViewHandler::LoadFromPath(const std::string& path, const std::string& fileName) {
  Unload();
  if (path.empty() || path[0] != '/') {
    return FALSE;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    LogMessage(LOG_ERROR, kModule, "LoadLibrary for '%s' failed with error %u", path.c_str(),
               static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    const char* why = dlerror();
    LogMessage(LOG_ERROR, kModule, "%s", why ? why : "");
    return FALSE;
  }
  m_hModule = module;
  m_strPath = path;

  QVEMFOpenJob = Resolve<PFN_QVEMFOpenJob>(module, "QVEMFOpenJob");
  QVEMFWriteData = Resolve<PFN_QVEMFWriteData>(module, "QVEMFWriteData");
  QVEMFCloseJob = Resolve<PFN_QVEMFCloseJob>(module, "QVEMFCloseJob");
  QVEMFCloseView = Resolve<PFN_QVEMFCloseView>(module, "QVEMFCloseView");
  QVEMFGetLastError = Resolve<PFN_QVEMFGetLastError>(module, "QVEMFGetLastError");
  QVEMFGetDLLVersion = Resolve<PFN_QVEMFGetDLLVersion>(module, "QVEMFGetDLLVersion");
  if (!QVEMFOpenJob || !QVEMFWriteData || !QVEMFCloseJob || !QVEMFCloseView ||
      !QVEMFGetLastError || !QVEMFGetDLLVersion) {
    // Nothing of an incomplete library is called, not even its view closing.
    QVEMFCloseView = nullptr;
    Unload();
    LogMessage(LOG_ERROR, kModule, "QvView '%s' does not support required interface.",
               path.c_str());
    LogMessage(LOG_ERROR, kModule, "File '%s' has invalid QVView interface.", path.c_str());
    return FALSE;
  }
  QVEMFJobGetLastError = Resolve<PFN_QVEMFJobGetLastError>(module, "QVEMFJobGetLastError");
  QVEMFWriteDataAsync = Resolve<PFN_QVEMFWriteDataAsync>(module, "QVEMFWriteDataAsync");
  QVEMFIsJobActive = Resolve<PFN_QVEMFIsJobActive>(module, "QVEMFIsJobActive");

  m_nVersion = QVEMFGetDLLVersion();
  LogMessage(LOG_INFO, kModule, "QvView = %s / Version = %X", path.c_str(),
             static_cast<unsigned>(m_nVersion));
  LogMessage(LOG_INFO, kModule,
             "QVView extended API support AsyncWrite=%X / GetJobError=%X / IsJobActive=%X.",
             QVEMFWriteDataAsync ? 1u : 0u, QVEMFJobGetLastError ? 1u : 0u,
             QVEMFIsJobActive ? 1u : 0u);

  if (strcasecmp(fileName.c_str(), kLibraryName) == 0) {
    if (m_nVersion < 2) {
      if (QVEMFWriteDataAsync) {
        LogMessage(LOG_INFO, kModule,
                   "QVView supports instable async interface -> fallback to synchronous "
                   "interface.");
      }
      QVEMFWriteDataAsync = nullptr;
      QVEMFIsJobActive = nullptr;
    } else if (m_nVersion > 3) {
      m_bExtended = TRUE;
    }
  }
  return TRUE;
}

void CQVViewHandler::HandOver(QVEMFJOB job, BOOL waitPrinted) {
  if (job == 0 || m_hModule == nullptr) {
    return;
  }
  LogMessage(LOG_INFO, kModule, "Job %lu is complete; it is closed once the renderer reports its end.",
             static_cast<unsigned long>(job));
  m_handedOver[job] = waitPrinted;
}

BOOL CQVViewHandler::OnJobNotification(QVEMFJOB job, UINT code) {
  const auto it = m_handedOver.find(job);
  if (it == m_handedOver.end()) {
    return FALSE;
  }
  const BOOL waitPrinted = it->second;
  const BOOL ended = code == RENDERER_NOTIFY_WRITE_FAILED ||
                     (waitPrinted ? code == RENDERER_NOTIFY_PRINTED || code == RENDERER_NOTIFY_PRINT_FAILED
                                  : code == RENDERER_NOTIFY_WRITE_DONE);
  if (ended) {
    if (code == RENDERER_NOTIFY_WRITE_FAILED || code == RENDERER_NOTIFY_PRINT_FAILED) {
      LogMessage(LOG_ERROR, kModule, "Printing job %lu failed after its connection had ended (notification %u).",
                 static_cast<unsigned long>(job), code);
    }
    m_handedOver.erase(it);
    if (QVEMFCloseJob) {
      QVEMFCloseJob(job);
    }
  }
  return TRUE;
}

void CQVViewHandler::Unload() {
  if (m_hModule != nullptr && QVEMFCloseJob) {
    for (const auto& [job, waitPrinted] : m_handedOver) {
      QVEMFCloseJob(job);
    }
  }
  m_handedOver.clear();
  if (m_hModule != nullptr) {
    if (QVEMFCloseView) {
      QVEMFCloseView(0);
    }
    dlclose(m_hModule);
  }
  m_hModule = nullptr;
  QVEMFOpenJob = nullptr;
  QVEMFWriteData = nullptr;
  QVEMFWriteDataAsync = nullptr;
  QVEMFCloseJob = nullptr;
  QVEMFCloseView = nullptr;
  QVEMFGetLastError = nullptr;
  QVEMFJobGetLastError = nullptr;
  QVEMFGetDLLVersion = nullptr;
  QVEMFIsJobActive = nullptr;
  m_bExtended = FALSE;
  m_nVersion = 0;
  m_strPath.clear();
}
