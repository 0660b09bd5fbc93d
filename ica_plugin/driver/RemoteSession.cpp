/*
 * Decides whether the plug-in runs inside a remote session by trying three session libraries in
 * turn: PCoIP, then ICA, then RDP. Each library is found by file name, beside the plug-in or
 * installed, and loaded for one question. The first one that says yes ends the search. Each
 * library is unloaded when its unique_ptr is destroyed at the end of its if statement.
 */
#include "ica_plugin/driver/RemoteSession.h"

#include <memory>

#include "ica_plugin/bindings/SessionApiDll.h"
#include "ica_plugin/log/Logger.h"
#include "ica_plugin/system/ModuleFinder.h"

namespace Quorvane::VirtualChannel {
namespace {

constexpr const char* kLogSource = "QuClntVD";
constexpr int kClassConnectState = 8;
constexpr int kClassClientName = 10;

template <typename Dll>
std::unique_ptr<Dll> LoadSessionLibrary(const char* name, const std::string& pluginDirectory) {
  System::Types::CBuffer<char> path;
  System::CModuleFinder finder(name, System::CModuleFinder::Kind::Library);
  if (!finder.Find(path, pluginDirectory)) return nullptr;
  auto library = std::make_unique<Dll>(path.c_str());
  // A library that is found but fails to load is dropped here, so callers see either null or a
  // loaded library, and either way it counts as no.
  return library->Load() ? std::move(library) : nullptr;
}

// Whether the session library answers the query with some information.
bool Answers(const DotQline::CSessionQueryDll& library, int informationClass, const char* what, const char* call) {
  char* buffer = nullptr;
  unsigned bytes = 0;
  if (!library.Query(informationClass, &buffer, &bytes)) {
    ICA_LOG(kLevelError) << call << " failed with error " << library.GetLastError();
    return false;
  }
  // An answer needs both a buffer and a nonzero size. For example, a buffer with 0 bytes is
  // logged, counts as no session and is still released.
  const bool answered = buffer != nullptr && bytes != 0;
  if (answered) {
    ICA_LOG(kLevelTrace) << "Running in " << what << " session";
  } else {
    ICA_LOG(kLevelTrace) << call << " returned " << Logging::Hex(buffer) << " and " << bytes;
  }
  // The buffer goes back through the library's own release call, whether or not it counted as an
  // answer.
  if (buffer != nullptr) library.Free(buffer);
  return answered;
}

}  // namespace

bool IsRunningInRemoteSession(const std::string& pluginDirectory) {
  if (auto vdp = LoadSessionLibrary<DotQline::CVdpApiDll>("libvdp_rdpvcbridge.so", pluginDirectory);
      vdp && vdp->IsPCoIPSession() != 0) {
    ICA_LOG(kLevelTrace) << "Running in PCoIP session";
    return true;
  }
  if (auto wf = LoadSessionLibrary<DotQline::CWfApiDll>("libWFAPI.so", pluginDirectory);
      wf && Answers(*wf, kClassConnectState, "ICA", "WfQuerySessionInformation"))
    return true;
  if (auto wts = LoadSessionLibrary<DotQline::CWtsApi32Dll>("libWTSAPI32.so", pluginDirectory);
      wts && Answers(*wts, kClassClientName, "RDP", "WTSQuerySessionInformation"))
    return true;
  ICA_LOG(kLevelTrace) << "Running in local console";
  return false;
}

}  // namespace Quorvane::VirtualChannel
