// CQVViewHandler: the process's binding of the renderer library.
#pragma once

#include <map>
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
  // The last Load found a library that lacks a required function: its path, else empty.
  const std::string& GetInvalidPath() const { return m_strInvalidPath; }
  BOOL HasExtendedInterface() const { return m_bExtended; }
  int GetVersion() const { return m_nVersion; }
  const std::string& GetPath() const { return m_strPath; }
  // The loaded library's module handle (its version is the renderer's), null when none is loaded.
  void* GetModuleHandle() const { return m_library.Handle(); }

  // Takes a job whose data is complete (its end-of-data write accepted) from a connection that
  // goes before the renderer has reported the job's end: the renderer finishes it, and it is
  // closed here once that end is reported (printed or print failed for a job that waits for its
  // printout, else the write's completion; a failed write in either case), or at Unload.
  void HandOver(QVEMFJOB job, BOOL waitPrinted);
  // Closes a handed-over job that the notification ends; TRUE when the job was handed over.
  BOOL OnJobNotification(QVEMFJOB job, UINT code);
  // The user stopped a job that no connection holds or closed its view: a handed-over job is
  // closed, once, so that no later notification closes it again. Any other such job was closed by
  // its connection already and is left alone (its handle may name a new job by now). TRUE when
  // the job was handed over.
  BOOL EndHandedOver(QVEMFJOB job);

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
  std::string m_strInvalidPath;
  // Handed-over jobs and whether each waits for its printout (used on the loop's thread only).
  std::map<QVEMFJOB, BOOL> m_handedOver;
};
