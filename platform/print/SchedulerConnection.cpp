#include "platform/print/SchedulerConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/print/PrintStatus.h"
#include "platform/print/SchedulerAbandon.h"

namespace platform {

namespace {

// The client library's own wait for a scheduler's interim answer ("100 Continue") after it has sent
// a request, before it waits for the answer in waits of ours.
constexpr long kInterimWaitMs = 1000;
// The shortest wait while the deadline leaves more.
constexpr long kShortestWaitMs = 250;

// Ends a wait on the connection once the time-out has passed.
int GiveUp(http_t*, void*) { return 0; }

// How long each wait on the connection lasts: what the deadline leaves, less the library's interim
// wait that may come first. The library reads the rest of an answer whose head has come in one
// such wait without asking again, and a busy scheduler sends an answer's head and its rest apart:
// a wait any shorter would fail a slow answer that comes in time.
double WaitSeconds() {
  const long left = SchedulerDeadline::Remaining().count();
  return std::max({left - kInterimWaitMs, std::min(left, kShortestWaitMs), 1L}) / 1000.0;
}

// Goes on waiting while the thread's deadline has not passed. Outside a deadline the wait, as long
// as the default, is over. Once it is over, so are the library's further waits in the same call (it
// goes on to read an answer after a send that failed).
int UntilDeadline(http_t* http, void*) {
  if (!SchedulerDeadline::Active() || SchedulerDeadline::Remaining().count() == 0) {
    httpSetTimeout(http, 0.001, GiveUp, nullptr);
    return 0;
  }
  httpSetTimeout(http, WaitSeconds(), UntilDeadline, nullptr);
  return 1;
}

struct ThreadConnection {
  http_t* http = nullptr;
  std::string server;  // the scheduler it was opened for
  int port = 0;
  ~ThreadConnection() { Close(); }
  void Close() {
    if (http == nullptr) return;
    SchedulerAbandon::NoteThreadConnection(nullptr);
    httpClose(http);
    http = nullptr;
  }
};

thread_local ThreadConnection t_connection;
thread_local SchedulerOutcome t_outcome;

bool ConnectionFailed(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

// Why the scheduler's address takes no connection, asked once more by a connection of its own
// (the client library keeps no errno of its attempt): the errno of a connection tried now,
// ETIMEDOUT when it is still pending after `waitMs`, 0 when it connects; -1 when the address does
// not resolve.
int ConnectError(int waitMs) {
  const std::string port = std::to_string(ippPort());
  http_addrlist_t* list = httpAddrGetList(cupsServer(), AF_UNSPEC, port.c_str());
  if (list == nullptr) return -1;
  int error = ETIMEDOUT;
  for (http_addrlist_t* at = list; at != nullptr; at = at->next) {
    const int fd = socket(httpAddrFamily(&at->addr), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (connect(fd, &at->addr.addr, static_cast<socklen_t>(httpAddrLength(&at->addr))) == 0) {
      error = 0;
    } else if (errno != EINPROGRESS) {
      error = errno;
    } else {
      pollfd waiting{fd, POLLOUT, 0};
      socklen_t size = sizeof error;
      if (poll(&waiting, 1, waitMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = ETIMEDOUT;
    }
    close(fd);
    if (error == 0) break;
  }
  httpAddrFreeList(list);
  return error;
}

// A connection to the scheduler could not be opened.
void NoteConnectFailure() {
  SchedulerOutcome outcome;
  outcome.status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  outcome.where = SchedulerAddress();
  const long left = SchedulerDeadline::Remaining().count();
  if (left == 0) {
    outcome.kind = SchedulerOutcome::Kind::TimedOut;
    outcome.error = ETIMEDOUT;
  } else {
    outcome.error = ConnectError(static_cast<int>(std::min(left, 1000L)));
    outcome.kind = outcome.error < 0 ? SchedulerOutcome::Kind::NotResolved : SchedulerOutcome::Kind::NotConnected;
    if (outcome.error < 0) outcome.error = 0;
  }
  t_outcome = std::move(outcome);
}

std::string ErrnoText(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

std::string TimeOutText() {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g s", kSchedulerTimeoutMs / 1000.0);
  return seconds;
}

}  // namespace

std::string SchedulerAddress() {
  const char* server = cupsServer();
  const std::string host = server != nullptr && *server != '\0' ? server : "?";
  return host[0] == '/' ? host : host + ":" + std::to_string(ippPort());
}

void BindToDeadline(http_t* http) {
  if (SchedulerDeadline::Active()) {
    httpSetTimeout(http, WaitSeconds(), UntilDeadline, nullptr);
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
  SchedulerAbandon::NoteThreadConnection(c.http);
  BindToDeadline(c.http);
  return c.http;
}

http_t* OpenSchedulerConnection() {
  const int left = static_cast<int>(SchedulerDeadline::Remaining().count());
  if (left <= 0) {
    // The request's time went on what came before it.
    t_outcome = SchedulerOutcome{SchedulerOutcome::Kind::TimedOut, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, {}, ETIMEDOUT, {}};
    return nullptr;
  }
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, left, nullptr);
  if (http != nullptr) {
    BindToDeadline(http);
  } else {
    NoteConnectFailure();
  }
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

ipp_status_t LastSchedulerStatus() { return t_outcome.status; }

bool LastSchedulerAnswered() {
  return t_outcome.kind == SchedulerOutcome::Kind::Answered || t_outcome.kind == SchedulerOutcome::Kind::Succeeded;
}

namespace {

// Notes what became of a request: `response` is its answer (null when none came), `error` the
// connection's errno (0 when none is known).
ipp_status_t NoteOutcome(ipp_t* response, int error) {
  SchedulerOutcome outcome;
  outcome.status = cupsLastError();
  if (response != nullptr) {
    outcome.kind = outcome.status <= IPP_STATUS_OK_EVENTS_COMPLETE ? SchedulerOutcome::Kind::Succeeded
                                                                    : SchedulerOutcome::Kind::Answered;
  } else if (SchedulerDeadline::Remaining().count() == 0 || error == ETIMEDOUT || error == EAGAIN) {
    outcome.kind = SchedulerOutcome::Kind::TimedOut;
    outcome.error = ETIMEDOUT;
  } else if (error != 0) {
    outcome.kind = SchedulerOutcome::Kind::Broke;
    outcome.error = error;
  } else if (!ConnectionFailed(outcome.status) && outcome.status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    // Refused before any IPP answer (unauthorized, forbidden): the scheduler's answer all the same.
    outcome.kind = SchedulerOutcome::Kind::Answered;
  } else {
    outcome.kind = SchedulerOutcome::Kind::Broke;
  }
  if (outcome.kind == SchedulerOutcome::Kind::Answered) {
    const char* message = cupsLastErrorString();
    outcome.message = message != nullptr ? message : "";
  } else if (outcome.kind != SchedulerOutcome::Kind::Succeeded && outcome.status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    // No answer is no success, whatever the client library's last status says.
    outcome.status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
  t_outcome = std::move(outcome);
  return t_outcome.status;
}

}  // namespace

ipp_status_t NoteSchedulerAnswer(http_t* http, ipp_t* response) {
  return NoteOutcome(response, http != nullptr ? httpError(http) : 0);
}

namespace {

// How long a failed send waits for the answer that the scheduler may have sent before it closed.
constexpr int kRefusalWaitMs = 200;

// After a send on `http` failed: when the scheduler refused the request with an HTTP error before
// it closed the connection (a document its spool has no room for, one beyond its MaxRequestSize),
// notes that answer, which names the cause where the broken send does not. False when none came.
bool NoteRefusalBeforeClose(http_t* http) {
  if (!httpWait(http, kRefusalWaitMs)) return false;
  http_status_t status;
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status < HTTP_STATUS_BAD_REQUEST) return false;
  SchedulerOutcome outcome;
  outcome.kind = SchedulerOutcome::Kind::Answered;
  outcome.status = status == HTTP_STATUS_REQUEST_TOO_LARGE ? IPP_STATUS_ERROR_REQUEST_ENTITY
                   : status == HTTP_STATUS_UNAUTHORIZED    ? IPP_STATUS_ERROR_NOT_AUTHORIZED
                   : status == HTTP_STATUS_FORBIDDEN       ? IPP_STATUS_ERROR_FORBIDDEN
                                                           : IPP_STATUS_ERROR_INTERNAL;
  outcome.message = "HTTP " + std::to_string(static_cast<int>(status)) + " " + httpStatus(status);
  // The scheduler gives this answer when it cannot write the document into its spool, as well as
  // for a request larger than it takes.
  if (status == HTTP_STATUS_REQUEST_TOO_LARGE)
    outcome.message += ", the rest of the document refused: no room in its spool, or beyond its MaxRequestSize";
  t_outcome = std::move(outcome);
  return true;
}

}  // namespace

void NoteSchedulerSendFailure(http_t* http) {
  const int error = errno;
  if (http != nullptr && NoteRefusalBeforeClose(http)) return;
  NoteOutcome(nullptr, http != nullptr && httpError(http) != 0 ? httpError(http) : error);
}

ipp_t* DoSchedulerRequestOn(http_t* http, ipp_t* request, const char* resource) {
  BindToDeadline(http);
  ipp_t* response = cupsDoRequest(http, request, resource);
  NoteSchedulerAnswer(http, response);
  return response;
}

std::string LastSchedulerErrorText() {
  const SchedulerOutcome& o = t_outcome;
  // A request the stop gave up did not time out: nobody waits for its answer any more.
  if (o.kind != SchedulerOutcome::Kind::Succeeded && SchedulerAbandon::ThreadAbandoned())
    return "given up: the client stops";
  switch (o.kind) {
    case SchedulerOutcome::Kind::Succeeded:
      break;
    case SchedulerOutcome::Kind::Answered: {
      std::string message = o.message;
      while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
      const std::string name = PrintStatusText(o.status);
      const std::string code = PrintStatusCode(o.status);
      if (message.empty() || message == name) return name + " (" + code + ")";
      return message + " (" + code + " " + name + ")";
    }
    case SchedulerOutcome::Kind::NotResolved:
      return "no address for " + o.where;
    case SchedulerOutcome::Kind::NotConnected:
      // A second try may connect where the first did not (a scheduler that was just starting).
      return "cannot connect to " + o.where + (o.error != 0 ? ": " + ErrnoText(o.error) : std::string());
    case SchedulerOutcome::Kind::TimedOut:
      return o.where.empty() ? "timed out: no answer within " + TimeOutText()
                             : "cannot connect to " + o.where + ": no connection within " + TimeOutText();
    case SchedulerOutcome::Kind::Broke:
      return o.error != 0 ? "the connection broke: " + ErrnoText(o.error) : "the connection ended without an answer";
  }
  return {};
}

std::string LastSchedulerErrorCode() {
  const SchedulerOutcome& o = t_outcome;
  if (o.kind == SchedulerOutcome::Kind::Succeeded) return {};
  if (o.kind == SchedulerOutcome::Kind::Answered) return PrintStatusCode(o.status);
  if (o.kind == SchedulerOutcome::Kind::NotResolved) return "no address";
  return o.error != 0 ? "errno " + std::to_string(o.error) : "no answer";
}

KeepSchedulerOutcome::KeepSchedulerOutcome() : m_saved(t_outcome) {}

KeepSchedulerOutcome::~KeepSchedulerOutcome() { t_outcome = std::move(m_saved); }

ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource) {
  const SchedulerDeadline deadline;
  // A copy for the second attempt: cupsDoRequest frees the request it is given.
  ipp_t* again = ippNew();
  ippSetOperation(again, ippGetOperation(request));
  ippSetRequestId(again, ippGetRequestId(request));
  ippCopyAttributes(again, request, 0, nullptr, nullptr);
  ipp_t* pending[2] = {request, again};
  ipp_t* response = nullptr;
  for (int used = 0; used < 2; ++used) {
    const bool kept = t_connection.http != nullptr;
    // Noted as failed by the connection when it cannot be opened.
    http_t* http = SchedulerConnection();
    if (http == nullptr) break;
    response = cupsDoRequest(http, pending[used], resource);
    pending[used] = nullptr;
    if (response != nullptr || !ConnectionFailed(NoteSchedulerAnswer(http, response))) break;
    // The connection broke: a kept one may have been closed by a restarted scheduler and is tried
    // once more on a new connection, in what is left of the deadline; a new one that failed is not.
    CloseSchedulerConnection();
    if (!kept) break;
  }
  for (ipp_t* unsent : pending) ippDelete(unsent);
  if (response != nullptr) NoteSchedulerAnswer(t_connection.http, response);
  // A connection left in the middle of an exchange at the deadline is of no use to the next request.
  if (response == nullptr && SchedulerDeadline::Remaining().count() == 0) CloseSchedulerConnection();
  return response;
}

}  // namespace platform
