#include "platform/print/SchedulerConnection.h"

#include <string>

namespace platform {

namespace {

// Ends a wait on the connection once the time-out has passed.
int GiveUp(http_t*, void*) { return 0; }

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

bool ConnectionFailed(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

}  // namespace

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
  return c.http;
}

http_t* OpenSchedulerConnection() {
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kSchedulerTimeoutMs, nullptr);
  if (http != nullptr) httpSetTimeout(http, kSchedulerTimeoutMs / 1000.0, GiveUp, nullptr);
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

ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource) {
  // A copy for the second attempt: cupsDoRequest frees the request it is given.
  ipp_t* again = ippNew();
  ippSetOperation(again, ippGetOperation(request));
  ippSetRequestId(again, ippGetRequestId(request));
  ippCopyAttributes(again, request, 0, nullptr, nullptr);
  ipp_t* pending[2] = {request, again};
  ipp_t* response = nullptr;
  int used = 0;
  for (; used < 2; ++used) {
    const bool kept = t_connection.http != nullptr;
    http_t* http = SchedulerConnection();
    if (http == nullptr) break;
    response = cupsDoRequest(http, pending[used], resource);
    pending[used] = nullptr;
    if (response != nullptr || !ConnectionFailed(cupsLastError())) break;
    // The connection broke: a kept one may have been closed by a restarted scheduler and is tried
    // once more on a new connection; a new one that failed is not.
    CloseSchedulerConnection();
    if (!kept) break;
  }
  for (ipp_t* unsent : pending) ippDelete(unsent);
  return response;
}

}  // namespace platform
