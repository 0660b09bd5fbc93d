// Renderer stand-in. It renders nothing: each job's renderer data goes to the job record's printer
// as one raw document through the spooler (or, for tests that look at the data itself, to a file per
// job in the directory named by QV_RENDERER_OUTPUT_DIR), and the notifications of the renderer
// contract are posted from the library's own thread to the job record's window.
//
// Environment switches, read when a job is opened:
//   QV_RENDERER_OUTPUT_DIR  when set, no printer is used: job-<n>.info, job-<n>.part, job-<n>.data
//                           and job-<n>.calls (one line per call the client made for the job, a
//                           close of a closed job included) are written there instead
//   QV_RENDERER_ASYNC=1     the library reports interface version 4, with which the client
//                           writes asynchronously; otherwise version 1 (synchronous writes)
//   QV_RENDERER_FAIL_WRITE=1  writes fail (synchronous: result 0; asynchronous: notification 4)
//   QV_RENDERER_FAIL_PRINT=1  printing fails (synchronous: the end-of-data write returns 0;
//                             asynchronous: notification 6)
//   QV_RENDERER_SILENT=1    asynchronous writes are accepted but never reported
//   QV_RENDERER_INACTIVE=1  QVEMFIsJobActive reports every job inactive
//   QV_RENDERER_USER_STOP=N the user ends the job in the viewer at its first asynchronous write,
//                           which is not done: notification N (1 printing stopped, 18 the view
//                           closed) is posted instead
//   QV_RENDERER_VERSION     the interface version, overriding the default above
// A job's data is held in an anonymous temporary file until its end-of-data write; only then is it
// sent to the printer (application/vnd.cups-raw, the document name as title, the account the job
// was opened for as the requesting user: the user the client impersonated, or the process's own
// account), and a spooler failure is a failed print, whose document is cancelled. With an
// output directory the data is complete in job-<n>.data once it has been printed. A job closed
// before its end-of-data write, or whose printing failed, reaches no printer and leaves no data file.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/renderer/RendererContract.h"
#include "platform/print/CupsSpooler.h"
#include "platform/system/Library.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool Switch(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && strcmp(value, "1") == 0;
}

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text; ++text) {
    char32_t c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct Job {
  QVEMFJOB handle = 0;
  HWND window = nullptr;
  PFN_QvPostMessage post = nullptr;  // the client's poster, when its job record gives one
  std::string base;  // directory and "job-<n>", empty without an output directory
  std::string printer, title;  // where the data goes without an output directory
  std::string owner;  // whose the job is: the user impersonated at its open; empty, the process's account
  FILE* part = nullptr;  // the data so far
  bool failWrite = false, failPrint = false, silent = false;
  UINT userStop = 0;  // the notification that ends the job at its first asynchronous write
  bool closed = false, ended = false;
  int error = 0;
};

struct Task {
  std::shared_ptr<Job> job;
  std::vector<unsigned char> data;
  bool endOfData = false;
  UINT postOnly = 0;  // a notification to post, nothing to write
};

class Renderer {
 public:
  ~Renderer() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
    for (auto& [handle, job] : m_jobs) Discard(*job);
  }

  QVEMFJOB Open(std::uint32_t mode, const QVEMFJobInfo* info) {
    auto job = std::make_shared<Job>();
    job->failWrite = Switch("QV_RENDERER_FAIL_WRITE");
    job->failPrint = Switch("QV_RENDERER_FAIL_PRINT");
    job->silent = Switch("QV_RENDERER_SILENT");
    if (const char* stop = getenv("QV_RENDERER_USER_STOP")) job->userStop = static_cast<UINT>(atoi(stop));
    job->window = info ? info->hNotifyWindow : nullptr;
    job->post = info ? reinterpret_cast<PFN_QvPostMessage>(const_cast<void*>(info->pReserved[0])) : nullptr;
    if (info && info->pReserved[1]) job->owner = Utf16ToUtf8(static_cast<const char16_t*>(info->pReserved[1]));
    std::lock_guard lock(m_mutex);
    job->handle = ++m_nextHandle;
    const char* dir = getenv("QV_RENDERER_OUTPUT_DIR");
    if (dir != nullptr && *dir) {
      job->base = std::string(dir) + "/job-" + std::to_string(job->handle);
      if (FILE* f = fopen((job->base + ".info").c_str(), "w")) {
        const size_t devModeSize =
            info && info->pDevMode ? *reinterpret_cast<const std::uint16_t*>(
                                         static_cast<const char*>(info->pDevMode) + 68)
                                   : 0;
        fprintf(f, "mode=0x%x\nprinter=%s\ndocument=%s\nuser=%s\nuserset=%d\nowner=%s\ndevmode=%zu\n",
                mode, info ? Utf16ToUtf8(info->pwcsPrinterName).c_str() : "",
                info ? Utf16ToUtf8(info->pwcsDocumentName).c_str() : "",
                info ? Utf16ToUtf8(info->pwcsUserName).c_str() : "",
                info && info->pwcsUserName ? 1 : 0, job->owner.c_str(), devModeSize);
        fclose(f);
      }
      job->part = fopen((job->base + ".part").c_str(), "wb");
      remove((job->base + ".calls").c_str());  // a handle of an earlier load of the library
      remove((job->base + ".data").c_str());
      Trace(*job, "open");
    } else {
      if (info) {
        job->printer = Utf16ToUtf8(info->pwcsPrinterName);
        job->title = Utf16ToUtf8(info->pwcsDocumentName);
      }
      job->part = tmpfile();
    }
    m_jobs[job->handle] = job;
    return job->handle;
  }

  int Write(QVEMFJOB handle, const void* data, std::uint32_t length, bool async) {
    std::unique_lock lock(m_mutex);
    auto it = m_jobs.find(handle);
    if (it == m_jobs.end()) {
      m_lastError = 6;
      return 0;
    }
    Job& job = *it->second;
    Trace(job, data == nullptr || length == 0 ? std::string("end")
                                              : "write " + std::to_string(length));
    Task task{it->second, {}, data == nullptr || length == 0, 0};
    if (!task.endOfData) {
      task.data.assign(static_cast<const unsigned char*>(data),
                       static_cast<const unsigned char*>(data) + length);
    }
    if (async && job.userStop != 0) {
      m_tasks.push_back(Task{it->second, {}, false, std::exchange(job.userStop, 0u)});
      StartWorker();
      m_wake.notify_one();
      return 1;
    }
    if (async) {
      if (!job.silent) {
        m_tasks.push_back(std::move(task));
        StartWorker();
        m_wake.notify_one();
      }
      return 1;
    }
    // Run lets go of the lock while printing: the job may be closed meanwhile, so `it` is not
    // used after it.
    if (!Run(task, lock)) {
      return 0;
    }
    if (task.endOfData) {
      m_tasks.push_back(Task{task.job, {}, false, RENDERER_NOTIFY_PRINTED});
      StartWorker();
      m_wake.notify_one();
    }
    return 1;
  }

  void Close(QVEMFJOB handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(handle);
    if (it == m_jobs.end()) {
      // A handle closed before: a real renderer may have given it to another job meanwhile.
      if (auto closed = m_closedBases.find(handle); closed != m_closedBases.end()) {
        Job gone;
        gone.base = closed->second;
        Trace(gone, "close again");
      }
      return;
    }
    it->second->closed = true;
    Trace(*it->second, "close");
    Discard(*it->second);
    m_closedBases[handle] = it->second->base;
    m_jobs.erase(it);
  }

  void CloseView(QVEMFJOB handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(handle);
    if (it != m_jobs.end()) Trace(*it->second, "closeview");
  }

  int LastError() {
    std::lock_guard lock(m_mutex);
    return m_lastError;
  }

  int JobError(QVEMFJOB handle) {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(handle);
    return it == m_jobs.end() ? 0 : it->second->error;
  }

  int IsActive(QVEMFJOB handle) {
    std::lock_guard lock(m_mutex);
    return m_jobs.count(handle) != 0 && !Switch("QV_RENDERER_INACTIVE") ? 1 : 0;
  }

 private:
  // Writes or ends the job's data; false on failure. Runs under the lock, which it lets go while
  // the data goes to the printer.
  bool Run(const Task& task, std::unique_lock<std::mutex>& lock) {
    Job& job = *task.job;
    if (job.closed || job.ended) {
      return false;
    }
    const bool toPrinter = job.base.empty();
    if (!task.endOfData) {
      if (job.failWrite || (toPrinter && job.part == nullptr) ||
          (job.part && fwrite(task.data.data(), 1, task.data.size(), job.part) != task.data.size())) {
        job.error = m_lastError = 29;
        return false;
      }
      if (job.part) fflush(job.part);
      return true;
    }
    job.ended = true;
    FILE* data = job.part;
    job.part = nullptr;
    bool printed = !job.failPrint;
    if (toPrinter) {
      if (printed) {
        lock.unlock();
        printed = data != nullptr && Print(job, data);
        lock.lock();
      }
      if (data) fclose(data);
    } else {
      if (data) fclose(data);
      if (printed) {
        rename((job.base + ".part").c_str(), (job.base + ".data").c_str());
      } else {
        remove((job.base + ".part").c_str());
      }
    }
    if (!printed) job.error = m_lastError = 1;
    return printed;
  }

  // Sends the complete data as one raw document to the job's printer. A document that breaks off
  // is cancelled when it goes out of scope unfinished.
  static bool Print(const Job& job, FILE* data) {
    if (fflush(data) != 0 || fseek(data, 0, SEEK_SET) != 0) return false;
    platform::CupsSpooler spooler;
    std::unique_ptr<platform::SpoolerDocument> document =
        spooler.StartDocument(job.printer, job.title, job.owner, "application/vnd.cups-raw");
    if (!document) return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const size_t got = fread(buffer.data(), 1, buffer.size(), data);
      if (got > 0 && !document->Write(buffer.data(), got)) return false;
      if (got < buffer.size()) break;
    }
    return !ferror(data) && document->Finish();
  }

  static void Trace(const Job& job, const std::string& line) {
    if (job.base.empty()) return;
    if (FILE* f = fopen((job.base + ".calls").c_str(), "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }

  // A job that ends without its data being complete leaves nothing behind.
  void Discard(Job& job) {
    if (job.part) fclose(job.part);
    job.part = nullptr;
    if (!job.ended && !job.base.empty()) remove((job.base + ".part").c_str());
  }

  void StartWorker() {
    if (!m_worker.joinable()) m_worker = std::thread([this] { Work(); });
  }

  void Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
      if (m_stop) return;
      Task task = std::move(m_tasks.front());
      m_tasks.pop_front();
      if (task.job->closed) continue;
      std::vector<UINT> codes;
      if (task.postOnly != 0) {
        codes.push_back(task.postOnly);
      } else if (!task.endOfData) {
        codes.push_back(Run(task, lock) ? RENDERER_NOTIFY_WRITE_DONE
                                        : RENDERER_NOTIFY_WRITE_FAILED);
      } else {
        const bool failedBefore = task.job->ended;
        const bool printed = Run(task, lock);
        codes.push_back(failedBefore ? RENDERER_NOTIFY_WRITE_FAILED : RENDERER_NOTIFY_WRITE_DONE);
        if (!failedBefore) {
          codes.push_back(printed ? RENDERER_NOTIFY_PRINTED : RENDERER_NOTIFY_PRINT_FAILED);
        }
      }
      const HWND window = task.job->window;
      const PFN_QvPostMessage post = task.job->post;
      const QVEMFJOB handle = task.job->handle;
      lock.unlock();
      for (UINT code : codes) Post(post, window, code, handle);
      lock.lock();
    }
  }

  static void Post(PFN_QvPostMessage own, HWND window, UINT code, QVEMFJOB handle) {
    static const auto found =
        reinterpret_cast<PFN_QvPostMessage>(platform::FindLoadedSymbol("QvPostMessage"));
    const PFN_QvPostMessage post = own != nullptr ? own : found;
    if (post != nullptr && window != nullptr) {
      post(window, WM_RENDERER_NOTIFY, code, static_cast<LPARAM>(handle));
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Task> m_tasks;
  std::map<QVEMFJOB, std::shared_ptr<Job>> m_jobs;
  // The output names of the jobs closed so far, by handle.
  std::map<QVEMFJOB, std::string> m_closedBases;
  std::thread m_worker;
  QVEMFJOB m_nextHandle = 0x1000;
  int m_lastError = 0;
  bool m_stop = false;
};

Renderer& TheRenderer() {
  static Renderer renderer;
  return renderer;
}

}  // namespace

QV_EXPORT QVEMFJOB QVEMFOpenJob(std::uint32_t mode, QVEMFJobInfo* info) {
  return TheRenderer().Open(mode, info);
}
QV_EXPORT int QVEMFWriteData(QVEMFJOB job, const void* data, std::uint32_t length) {
  return TheRenderer().Write(job, data, length, false);
}
QV_EXPORT int QVEMFWriteDataAsync(QVEMFJOB job, const void* data, std::uint32_t length) {
  return TheRenderer().Write(job, data, length, true);
}
QV_EXPORT void QVEMFCloseJob(QVEMFJOB job) { TheRenderer().Close(job); }
#ifndef QV_STANDIN_WITHOUT_CLOSEVIEW
QV_EXPORT void QVEMFCloseView(QVEMFJOB job) { TheRenderer().CloseView(job); }
#endif
QV_EXPORT int QVEMFGetLastError() { return TheRenderer().LastError(); }
QV_EXPORT int QVEMFJobGetLastError(QVEMFJOB job) { return TheRenderer().JobError(job); }
QV_EXPORT int QVEMFGetDLLVersion() {
  const char* version = getenv("QV_RENDERER_VERSION");
  if (version != nullptr && *version) return atoi(version);
  return Switch("QV_RENDERER_ASYNC") ? 4 : 1;
}
QV_EXPORT int QVEMFIsJobActive(QVEMFJOB job) { return TheRenderer().IsActive(job); }
