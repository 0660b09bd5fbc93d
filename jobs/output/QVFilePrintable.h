// Output files waiting to be printed: a PDF or PostScript file handed to the print system with its
// document format, then deleted by the output queue (FilePrintQueue.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/print/Spooler.h"
#include "platform/text/WinTypes.h"

class CQVFilePrintable {
 public:
  explicit CQVFilePrintable(std::string path) : m_strPath(std::move(path)) {}
  virtual ~CQVFilePrintable() = default;

  // TRUE when the print system took the whole file as a job.
  virtual BOOL Print() = 0;
  // TRUE when the file is gone (deleted now, or already missing).
  virtual BOOL Remove();

  const std::string& GetPath() const { return m_strPath; }

 protected:
  // Sends the file as one document of `format` to `printer` of `spooler`, in the name of `user`
  // while that user is impersonated (never when empty), else as the client's own job; a file that
  // cannot be read whole is not printed (its job is cancelled).
  BOOL PrintAs(platform::Spooler& spooler, const std::string& printer, const std::string& user, const std::string& format,
               const std::vector<std::pair<std::string, std::string>>& options);

  std::string m_strPath;
};

// `user` of a file printer: the job's user when "TryImpersonification" is on, impersonated when
// the file's job is started; empty: the job is the client's own.
class CQVFilePrntPDF : public CQVFilePrintable {
 public:
  // `spooler` outlives the file.
  CQVFilePrntPDF(platform::Spooler& spooler, std::string path, std::string printer,
                 std::string user = {})
      : CQVFilePrintable(std::move(path)), m_spooler(spooler), m_strPrinter(std::move(printer)),
        m_strUser(std::move(user)) {}
  BOOL Print() override;

 private:
  platform::Spooler& m_spooler;
  std::string m_strPrinter;
  std::string m_strUser;
};

class CQVFilePrntPS : public CQVFilePrintable {
 public:
  // `spooler` outlives the file.
  CQVFilePrntPS(platform::Spooler& spooler, std::string path, std::string printer,
                std::string pageRegion, std::string user = {})
      : CQVFilePrintable(std::move(path)), m_spooler(spooler), m_strPrinter(std::move(printer)),
        m_strPageRegion(std::move(pageRegion)), m_strUser(std::move(user)) {}
  // PrintWithVerb "printto"; when the print system does not take the file so, "open".
  BOOL Print() override;
  // Hands the file to the printer: with "printto" as PostScript, the page region as its media;
  // with "open" as it is, for the print system to type by its content and print with the
  // printer's own defaults. TRUE when the print system took the whole file.
  BOOL PrintWithVerb(const std::string& verb);

 private:
  platform::Spooler& m_spooler;
  std::string m_strPrinter;
  std::string m_strPageRegion;
  std::string m_strUser;
};
