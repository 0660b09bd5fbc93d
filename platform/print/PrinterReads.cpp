/*
 * Carries out the two scheduler reads of a printer: Get-Printer-Attributes and the download of its
 * PPD. Both fail by setting the last printer error and returning null or -1. A not-found answer is
 * kept apart from other failures. ConfigurationKey turns an attributes answer into a text that
 * changes when the printer is set up anew. ReadWholeFile drains the descriptor that FetchPpd
 * returns.
 */
#include "platform/print/PrinterReads.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/print/DeviceCaps.h"
#include "platform/print/SchedulerConnection.h"

namespace platform {

bool CheckPrinterName(const std::string& printer) {
  if (ValidPrinterName(printer)) return true;
  // The name is refused before any request is built, so nothing is sent for it.
  SetLastPrinterError(ERROR_INVALID_PRINTER_NAME, "no valid name",
                      "no printer of the print system can be called '" + printer + "'");
  return false;
}

ipp_t* GetPrinterAttributes(const std::string& printer, const char* const* attributes, std::size_t count) {
  if (!CheckPrinterName(printer)) {
    return nullptr;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(printer).c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(count),
                nullptr, attributes);
  ipp_t* response = DoSchedulerRequest(request, "/");
  const ipp_status_t status = LastSchedulerStatus();
  // Statuses above IPP_STATUS_OK_EVENTS_COMPLETE count as errors; on a null response or an error
  // status, whatever came back is freed.
  if (response == nullptr || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    // Only client-error-not-found means an unknown printer; any other failure reads as a scheduler
    // that is not ready.
    SetLastPrinterError(status == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : ERROR_NOT_READY);
    return nullptr;
  }
  return response;
}

std::string ConfigurationKey(ipp_t* response) {
  const auto text = [&](const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
    return std::string(v != nullptr ? v : "");
  };
  ipp_attribute_t* changed = ippFindAttribute(response, "printer-config-change-time", IPP_TAG_ZERO);
  // Missing attributes give 0 and empty lines: time 42, model "M" and no device-uri give
  // "42\nM\n".
  return std::to_string(changed != nullptr ? ippGetInteger(changed, 0) : 0) + "\n" +
         text("printer-make-and-model") + "\n" + text("device-uri");
}

int FetchPpd(const std::string& printer, bool& missing) {
  missing = false;
  const SchedulerDeadline deadline;
  http_t* http = SchedulerConnection();
  if (http == nullptr) {
    SetLastPrinterError(ERROR_NOT_READY);
    return -1;
  }
  char name[1024];
  const int fd = cupsTempFd(name, sizeof name);
  if (fd < 0) {
    const int error = errno;
    SetLastPrinterError(ERROR_OPEN_FAILED, "errno " + std::to_string(error),
                        "no temporary file for the PPD of '" + printer + "': " + std::strerror(error));
    return -1;
  }
  // Unlinked at once, the file lives only as long as its descriptor.
  unlink(name);
  const std::string resource = "/printers/" + printer + ".ppd";
  const http_status_t status = cupsGetFd(http, resource.c_str(), fd);
  // The descriptor is returned only when the download succeeded and the file was rewound to its
  // start.
  if (status == HTTP_STATUS_OK && lseek(fd, 0, SEEK_SET) == 0) {
    return fd;
  }
  close(fd);
  // Only HTTP 404 marks the PPD missing; that becomes ERROR_NOT_SUPPORTED, and every other failure
  // ERROR_NOT_READY.
  missing = status == HTTP_STATUS_NOT_FOUND;
  if (status != HTTP_STATUS_OK) NoteSchedulerAnswer(http, nullptr);
  if (status == HTTP_STATUS_ERROR || SchedulerDeadline::Remaining().count() == 0) {
    // The connection broke, or was left in the middle of the exchange at the deadline: the next
    // request of the thread opens a new one.
    CloseSchedulerConnection();
  }
  SetLastPrinterError(missing ? ERROR_NOT_SUPPORTED : ERROR_NOT_READY);
  return -1;
}

bool ReadWholeFile(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // True only at end of file; a read error (n < 0) returns false, keeping the bytes read so far.
  return n == 0;
}

}  // namespace platform
