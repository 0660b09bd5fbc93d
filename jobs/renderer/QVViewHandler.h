// CQVViewHandler: the process's binding of the renderer library.
#pragma once

#include <string>

#include "jobs/renderer/RendererContract.h"
#include "platform/system/Library.h"
#include "platform/text/WinTypes.h"

class CQVViewHandler {
 public:
  CQVViewHandler() = default;
  ~CQVViewHandler();
  CQVViewHandler(const CQVViewHandler&) = delete;
  CQVViewHandler& operator=(const CQVViewHandler&) = delete;

  // Binds the library of that file name, found in the program's own directory. FALSE when the
  // name is empty, the library cannot be loaded or lacks a required function.
  BOOL Load(const std::string& fileName);
  // Binds the library at exactly this absolute path.
  BOOL LoadFromPath(const std::string& path, const std::string& fileName);
  void Unload();

  BOOL IsLoaded() const { return m_library.IsOpen() ? TRUE : FALSE; }
  BOOL HasExtendedInterface() const { return m_bExtended; }
  int GetVersion() const { return m_nVersion; }
  const std::string& GetPath() const { return m_strPath; }

  // Entry points; the optional ones may be null while the binding is loaded.
  PFN_QVEMFOpenJob QVEMFOpenJob = nullptr;
  PFN_QVEMFWriteData QVEMFWriteData = nullptr;
  PFN_QVEMFWriteDataAsync QVEMFWriteDataAsync = nullptr;
  PFN_QVEMFCloseJob QVEMFCloseJob = nullptr;
  PFN_QVEMFCloseView QVEMFCloseView = nullptr;
  PFN_QVEMFGetLastError QVEMFGetLastError = nullptr;
  PFN_QVEMFJobGetLastError QVEMFJobGetLastError = nullptr;
  PFN_QVEMFGetDLLVersion QVEMFGetDLLVersion = nullptr;
  PFN_QVEMFIsJobActive QVEMFIsJobActive = nullptr;

  // The library's file name as the client ships it.
  static constexpr const char* kLibraryName = "libQVView.so";

 private:
  platform::Library m_library;
  BOOL m_bExtended = FALSE;
  int m_nVersion = 0;
  std::string m_strPath;
};
