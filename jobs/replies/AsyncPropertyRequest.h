// One asynchronous printer-property request (command 17): a worker thread builds the printer's
// properties entry and posts WM_PROPERTY_REQUEST_DONE with the request's id to a window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/text/WinTypes.h"
#include "printers/properties/AdvMemFile.h"
#include "printers/properties/PropsRequest.h"
#include "platform/loop/WindowMessage.h"

constexpr UINT WM_PROPERTY_REQUEST_DONE = 2388;

// Flag byte i is 1 when the header Parameter's bit 2, 1, 3, 4, 5, 6, 7, 8, 9, 0 (in that order of
// i) is set; bits 10 to 31 are ignored.
PropsRequest PropsRequestFromParameter(DWORD parameter);

// What the printer list answers off the connections' thread: property entries and status.
class IPrinterPropertySource {
 public:
  virtual ~IPrinterPropertySource() = default;
  // Writes the printer's properties entry into `entry`; FALSE when it cannot be built.
  virtual BOOL GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest& flags) = 0;
  // The printer's status at the print system and the list's own status bits; FALSE when the
  // printer is unknown or its status cannot be read.
  virtual BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) = 0;
};

using PostMessageFn = std::function<BOOL(HWND, UINT, WPARAM, LPARAM)>;

class CAsyncPropertyRequest : public std::enable_shared_from_this<CAsyncPropertyRequest> {
 public:
  // Property request threads that may run at the same time in the process.
  static constexpr long kMaxInFlight = 16;
  static constexpr int kFirstId = 11;
  static constexpr int kLastId = 0x7FFF;

  // A request with the next free id (11 to 32767, wrapping to 11; an id whose earlier request
  // object still exists is skipped). Null when no id is free.
  static std::shared_ptr<CAsyncPropertyRequest> Create(HWND window, int printerId,
                                                       const PropsRequest& flags);
  ~CAsyncPropertyRequest();
  CAsyncPropertyRequest(const CAsyncPropertyRequest&) = delete;
  CAsyncPropertyRequest& operator=(const CAsyncPropertyRequest&) = delete;

  // Starts the worker thread, which shares ownership of this request and of the source. FALSE
  // when kMaxInFlight threads already run or no thread could be created.
  BOOL Start(std::shared_ptr<IPrinterPropertySource> source, PostMessageFn post);

  // The thread's body: builds the entry and posts the completion.
  BOOL InitInstance();

  int GetRequestId() const { return static_cast<int>(m_lParam); }
  const PropsRequest& GetFlags() const { return m_flags; }
  // TRUE once the thread has finished its work; the result may be read from then on.
  BOOL IsDone() const { return m_done.load(std::memory_order_acquire) ? TRUE : FALSE; }
  // TRUE while the worker thread runs (started and not yet ended).
  BOOL IsRunning() const { return m_running.load(std::memory_order_acquire) ? TRUE : FALSE; }
  // The entry (empty when the request failed). Only after IsDone.
  std::vector<BYTE> TakeResult();

  // Property request threads running in the process (read by the shut-down).
  static long GetRunningCount();

 private:
  CAsyncPropertyRequest(HWND window, int printerId, const PropsRequest& flags, int id);

  HWND m_window;
  WPARAM m_wParam = 0;
  LPARAM m_lParam;
  int m_printerId;
  PropsRequest m_flags;
  CAdvMemFile m_result{1024};
  std::shared_ptr<IPrinterPropertySource> m_source;
  PostMessageFn m_post;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_running{false};
};
