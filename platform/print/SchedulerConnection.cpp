#include "platform/print/SchedulerConnection.h"

#include <algorithm>
#include <string>

namespace platform {

namespace {

// How often a wait bound to a deadline looks at the clock while the scheduler says nothing.
constexpr int kDeadlineSliceMs = 250;

// Ends a wait on the connection once the time-out has passed.
int GiveUp(http_t*, void*) { return 0; }

double SliceSeconds() {
  const long left = std::min<long>(SchedulerDeadline::Remaining().count(), kDeadlineSliceMs);
  return std::max(left, 1L) / 1000.0;
}

// Goes on waiting while the thread's deadline has not passed, the next wait at most until then.
// Outside a deadline the wait, as long as the default, is over.
int UntilDeadline(http_t* http, void*) {
  if (!SchedulerDeadline::Active() || SchedulerDeadline::Remaining().count() == 0) return 0;
  httpSetTimeout(http, SliceSeconds(), UntilDeadline, nullptr);
  return 1;
}

struct ThreadConnection {
  http_t* http = nullptr;
  std::string server;  // the scheduler it was opened for
  int port = 0;
  ~ThreadConnection() { Close(); }
  void Close() {
    if (http != nullptr) httpClose(http);
    http = nullptr;
  }
};

thread_local ThreadConnection t_connection;
thread_local ipp_status_t t_status = IPP_STATUS_OK;
thread_local bool t_answered = false;

bool ConnectionFailed(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

}  // namespace

void BindToDeadline(http_t* http) {
  if (SchedulerDeadline::Active()) {
    httpSetTimeout(http, SliceSeconds(), UntilDeadline, nullptr);
  } else {
    httpSetTimeout(http, kSchedulerTimeoutMs / 1000.0, GiveUp, nullptr);
  }
}

void BindToProgress(http_t* http) { httpSetTimeout(http, kSchedulerTimeoutMs / 1000.0, GiveUp, nullptr); }

http_t* SchedulerConnection() {
  ThreadConnection& c = t_connection;
  const char* server = cupsServer();
  const int port = ippPort();
  if (c.http != nullptr && (c.server != server || c.port != port)) c.Close();
  if (c.http == nullptr) {
    c.http = OpenSchedulerConnection();
    if (c.http == nullptr) return nullptr;
    c.server = server;
    c.port = port;
  }
  BindToDeadline(c.http);
  return c.http;
}

http_t* OpenSchedulerConnection() {
  const int left = static_cast<int>(SchedulerDeadline::Remaining().count());
  if (left <= 0) return nullptr;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, left, nullptr);
  if (http != nullptr) BindToDeadline(http);
  return http;
}

bool ValidPrinterName(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '#' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == ' ')
      return false;
  }
  return true;
}

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

void CloseSchedulerConnection() { t_connection.Close(); }

ipp_status_t LastSchedulerStatus() { return t_status; }

bool LastSchedulerAnswered() { return t_answered; }

ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource) {
  const SchedulerDeadline deadline;
  // A copy for the second attempt: cupsDoRequest frees the request it is given.
  ipp_t* again = ippNew();
  ippSetOperation(again, ippGetOperation(request));
  ippSetRequestId(again, ippGetRequestId(request));
  ippCopyAttributes(again, request, 0, nullptr, nullptr);
  ipp_t* pending[2] = {request, again};
  ipp_t* response = nullptr;
  // Unless the scheduler answers, the request failed: it could not even be sent by the deadline.
  t_status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  for (int used = 0; used < 2; ++used) {
    const bool kept = t_connection.http != nullptr;
    http_t* http = SchedulerConnection();
    if (http == nullptr) break;
    response = cupsDoRequest(http, pending[used], resource);
    pending[used] = nullptr;
    t_status = cupsLastError();
    if (response != nullptr || !ConnectionFailed(t_status)) break;
    // The connection broke: a kept one may have been closed by a restarted scheduler and is tried
    // once more on a new connection, in what is left of the deadline; a new one that failed is not.
    CloseSchedulerConnection();
    if (!kept) break;
  }
  for (ipp_t* unsent : pending) ippDelete(unsent);
  t_answered = response != nullptr;
  // A connection left in the middle of an exchange at the deadline is of no use to the next request.
  if (response == nullptr && SchedulerDeadline::Remaining().count() == 0) CloseSchedulerConnection();
  return response;
}

}  // namespace platform
