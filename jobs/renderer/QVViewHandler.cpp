/*
 * Binds the renderer library and holds its entry points, and keeps jobs whose connections went
 * before the renderer reported their end so they can be closed when it does. Load turns a bare
 * file name into a path in the program's directory and passes it to LoadFromPath, which resolves
 * the required and optional functions and trims the optional ones by version. HandOver records a
 * job; OnJobNotification or EndHandedOver removes and closes it. Unload closes every job still
 * recorded, then the view, before the library goes, since each entry point lives in it.
 */
#include "jobs/renderer/QVViewHandler.h"

#include "foundation/log/DebugLog.h"
#include "foundation/modules/ModuleVersion.h"
#include "platform/text/TextConv.h"

namespace {

const char* const kModule = "QVView";

// Directory of the client's own module (the program, or the library a host loaded), with a
// trailing '/'; empty when it cannot be read.
std::string ProgramDirectory() {
  // Example: a module at /opt/app/bin/client gives /opt/app/bin/; a path with no '/' gives empty,
  // and Load then refuses every name.
  Quorvane::System::Types::CBuffer<char> module;
  if (!GetModuleFilePath(GetProgramModule(), module)) {
    return std::string();
  }
  const std::string path = module.GetData();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

CQVViewHandler::~CQVViewHandler() { Unload(); }

BOOL CQVViewHandler::Load(const std::string& fileName) {
  m_strInvalidPath.clear();
  if (fileName.empty()) {
    return FALSE;
  }
  // Unloading before the checks means a refused name still leaves nothing bound from an earlier
  // Load.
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
  m_strInvalidPath.clear();
  // A relative path, the empty one included, is refused without a log line, so it is never left to
  // the loader's search.
  if (path.empty() || path[0] != '/') {
    return FALSE;
  }
  if (!m_library.Open(path)) {
    LogMessage(LOG_ERROR, kModule, "LoadLibrary for '%s' failed with error %u", path.c_str(),
               static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
    LogMessage(LOG_ERROR, kModule, "%s", m_library.ErrorText().c_str());
    return FALSE;
  }
  m_strPath = path;

  QVEMFOpenJob = m_library.Function<PFN_QVEMFOpenJob>("QVEMFOpenJob");
  QVEMFWriteData = m_library.Function<PFN_QVEMFWriteData>("QVEMFWriteData");
  QVEMFCloseJob = m_library.Function<PFN_QVEMFCloseJob>("QVEMFCloseJob");
  QVEMFCloseView = m_library.Function<PFN_QVEMFCloseView>("QVEMFCloseView");
  QVEMFGetLastError = m_library.Function<PFN_QVEMFGetLastError>("QVEMFGetLastError");
  QVEMFGetDLLVersion = m_library.Function<PFN_QVEMFGetDLLVersion>("QVEMFGetDLLVersion");
  // All six are required; a library lacking any of them is unloaded and its path kept for
  // GetInvalidPath.
  if (!QVEMFOpenJob || !QVEMFWriteData || !QVEMFCloseJob || !QVEMFCloseView ||
      !QVEMFGetLastError || !QVEMFGetDLLVersion) {
    // Nothing of an incomplete library is called, not even its view closing.
    QVEMFCloseView = nullptr;
    Unload();
    LogMessage(LOG_ERROR, kModule, "QvView '%s' does not support required interface.",
               path.c_str());
    // The owner tells the user (CQvnclntAppImp::LoadQVView).
    m_strInvalidPath = path;
    return FALSE;
  }
  QVEMFJobGetLastError = m_library.Function<PFN_QVEMFJobGetLastError>("QVEMFJobGetLastError");
  QVEMFWriteDataAsync = m_library.Function<PFN_QVEMFWriteDataAsync>("QVEMFWriteDataAsync");
  QVEMFIsJobActive = m_library.Function<PFN_QVEMFIsJobActive>("QVEMFIsJobActive");

  m_nVersion = QVEMFGetDLLVersion();
  LogMessage(LOG_INFO, kModule, "QvView = %s / Version = %X", path.c_str(),
             static_cast<unsigned>(m_nVersion));
  LogMessage(LOG_INFO, kModule,
             "QVView extended API support AsyncWrite=%X / GetJobError=%X / IsJobActive=%X.",
             QVEMFWriteDataAsync ? 1u : 0u, QVEMFJobGetLastError ? 1u : 0u,
             QVEMFIsJobActive ? 1u : 0u);

  // The version rules apply only to the shipped file name, compared ignoring ASCII case. Example:
  // version 1 loses its async write and job-activity check even when it exports them; versions 2
  // and 3 keep them without the extended interface; version 4 and up set it.
  if (platform::EqualsNoCaseAscii(fileName, kLibraryName)) {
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
  if (job == 0 || !m_library.IsOpen()) {
    return;
  }
  LogMessage(LOG_INFO, kModule, "Job %lu is complete; it is closed once the renderer reports its end.",
             static_cast<unsigned long>(job));
  // A second hand-over of the same job replaces its wait flag; job 0, and any hand-over while no
  // library is open, are ignored.
  m_handedOver[job] = waitPrinted;
}

BOOL CQVViewHandler::EndHandedOver(QVEMFJOB job) {
  // Only a recorded job is closed, and because it is erased first, a later notification finds
  // nothing to close again.
  if (m_handedOver.erase(job) == 0) {
    return FALSE;
  }
  if (m_library.IsOpen() && QVEMFCloseJob) {
    QVEMFCloseJob(job);
  }
  return TRUE;
}

BOOL CQVViewHandler::OnJobNotification(QVEMFJOB job, UINT code) {
  const auto it = m_handedOver.find(job);
  if (it == m_handedOver.end()) {
    return FALSE;
  }
  const BOOL waitPrinted = it->second;
  // Example: a job that waits for its printout stays recorded after WRITE_DONE (2) and is closed
  // on PRINTED (5) or PRINT_FAILED (6); WRITE_FAILED (4) ends either kind.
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
  // TRUE for every notification about a recorded job, ending or not, so the caller knows the job
  // is handled here.
  return TRUE;
}

void CQVViewHandler::Unload() {
  // Jobs are closed before the view and the view before the library, since each call goes into the
  // library's code; then every entry point and derived value is reset so IsLoaded and the getters
  // read as unbound.
  if (m_library.IsOpen() && QVEMFCloseJob) {
    for (const auto& [job, waitPrinted] : m_handedOver) {
      QVEMFCloseJob(job);
    }
  }
  m_handedOver.clear();
  if (m_library.IsOpen() && QVEMFCloseView) {
    QVEMFCloseView(0);
  }
  m_library.Close();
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
