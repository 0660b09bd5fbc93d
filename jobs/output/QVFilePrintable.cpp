/*
 * Prints an output file by streaming it in 64 KiB pieces into one spooler document, under an
 * impersonated user when one is given and can be impersonated, and deletes the file on request.
 * PDF files go as application/pdf; PostScript files first try "printto" with the page region as
 * media, then fall back to an untyped "open".
 */
#include "jobs/output/QVFilePrintable.h"

#include <memory>

#include "foundation/log/DebugLog.h"
#include "jobs/output/UserImpersonation.h"
#include "platform/print/Spooler.h"
#include "platform/system/File.h"

namespace {
const char kModule[] = "QVFilePrinter";
constexpr std::size_t kReadPiece = 64 * 1024;

// Only '/' counts as a separator, and a path without one comes back whole; for example "out/a.ps"
// gives "a.ps".
std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

BOOL CQVFilePrintable::Remove() {
  // A failed removal returns FALSE and logs nothing.
  if (!platform::RemoveFile(m_strPath)) return FALSE;
  LogMessage(LOG_INFO, kModule, "File successfully removed: %s", m_strPath.c_str());
  return TRUE;
}

BOOL CQVFilePrintable::PrintAs(platform::Spooler& spooler, const std::string& printer, const std::string& user,
                               const std::string& format,
                               const std::vector<std::pair<std::string, std::string>>& options) {
  LogMessage(LOG_INFO, kModule, "printing file: %s", m_strPath.c_str());
  platform::File file = platform::File::Open(m_strPath, platform::File::Mode::Read);
  if (!file) {
    LogMessage(LOG_ERROR, kModule, "cannot open <%s> for printing (errno %d)", m_strPath.c_str(),
               file.Error());
    return FALSE;
  }
  CUserImpersonation impersonation;
  // Impersonation is tried only for a non-empty user, and the user name goes to the document only
  // when it succeeded; otherwise the document is started with an empty user.
  const BOOL asUser = !user.empty() ? impersonation.Impersonate(user) : FALSE;
  std::unique_ptr<platform::SpoolerDocument> doc =
      spooler.StartDocument(printer, BaseName(m_strPath), asUser ? user : std::string(), format, options);
  // Reverted right after StartDocument, so reading the file and writing the document no longer run
  // as the impersonated user.
  impersonation.RevertImpersonation();
  if (!doc) {
    LogMessage(LOG_ERROR, kModule, "printer <%s> did not take <%s> as %s: %s", printer.c_str(),
               m_strPath.c_str(), format.c_str(), spooler.LastErrorText().c_str());
    return FALSE;
  }
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  bool ok = true;
  for (;;) {
    const long long n = file.Read(buffer.get(), kReadPiece);
    if (n < 0) {
      LogMessage(LOG_ERROR, kModule, "cannot read <%s> (errno %d)", m_strPath.c_str(), file.Error());
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!doc->Write(buffer.get(), static_cast<std::size_t>(n))) {
      LogMessage(LOG_ERROR, kModule, "sending <%s> to printer <%s> failed: %s", m_strPath.c_str(),
                 printer.c_str(), spooler.LastErrorText().c_str());
      ok = false;
      break;
    }
  }
  file.Close();
  // Finish is called only after every piece was written, and any read, write or finish failure
  // cancels the document.
  if (ok && !doc->Finish()) {
    LogMessage(LOG_ERROR, kModule, "printer <%s> refused <%s>: %s", printer.c_str(),
               m_strPath.c_str(), spooler.LastErrorText().c_str());
    ok = false;
  }
  if (!ok) doc->Cancel();
  return ok ? TRUE : FALSE;
}

BOOL CQVFilePrntPDF::Print() { return PrintAs(m_spooler, m_strPrinter, m_strUser, "application/pdf", {}); }

// "open" runs only when "printto" returned FALSE, and by then any document the first attempt
// started has been cancelled.
BOOL CQVFilePrntPS::Print() { return PrintWithVerb("printto") || PrintWithVerb("open") ? TRUE : FALSE; }

BOOL CQVFilePrntPS::PrintWithVerb(const std::string& verb) {
  LogMessage(LOG_INFO, kModule, "%s for %s", verb.c_str(), m_strPath.c_str());
  if (verb != "printto") {
    return PrintAs(m_spooler, m_strPrinter, m_strUser, "application/octet-stream", {});
  }
  std::vector<std::pair<std::string, std::string>> options;
  if (!m_strPageRegion.empty()) options.emplace_back("media", m_strPageRegion);
  return PrintAs(m_spooler, m_strPrinter, m_strUser, "application/postscript", options);
}
