/*
 * Creates the output file of one job exclusively under a sanitized, unique name, then writes,
 * closes and can delete it. Static helpers build the name candidates and map an extension to the
 * document format that the print system is asked about.
 */
#include "jobs/output/PrintFile.h"

#include <cerrno>

#include "foundation/log/DebugLog.h"
#include "platform/print/Spooler.h"
#include "platform/text/WinError.h"

namespace {
const char kModule[] = "QVFilePrinter";
constexpr std::size_t kMaxNameBytes = 200;
constexpr unsigned long kMaxUniqueTries = 100000;
}  // namespace

CPrintFile::~CPrintFile() { ClosePrintFile(); }

std::string CPrintFile::JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string CPrintFile::MakeUniquePrintFileName(const std::string& base,
                                                const std::string& extension, unsigned long n) {
  // Example: base "/tmp/Report" with extension "pdf" gives "/tmp/Report.pdf" for n = 0 and
  // "/tmp/Report_2.pdf" for n = 2.
  if (n == 0) return base + "." + extension;
  return base + "_" + std::to_string(n) + "." + extension;
}

std::string CPrintFile::MakePlainFileName(const std::string& document) {
  std::string name;
  // Control bytes, DEL and both slashes become '_'; bytes from 0x80 up pass, so UTF-8 names keep
  // their letters.
  for (unsigned char c : document) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
      name += '_';
    else
      name += static_cast<char>(c);
  }
  // No ".." anywhere (every dot of a run of dots goes) and no leading dot (no hidden files).
  std::string plain = name;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    // Neighbours are read from name, not plain, so every dot of a run goes: "a...b" gives "a___b",
    // ".x" gives "_x", and "a.b" stays.
    bool run = (i > 0 && name[i - 1] == '.') || (i + 1 < name.size() && name[i + 1] == '.');
    if (run || i == 0) plain[i] = '_';
  }
  name = plain;
  if (name.size() > kMaxNameBytes) {
    // When byte 200 is a continuation byte, cut steps back to its lead byte and the resize drops
    // the whole partial character.
    std::size_t cut = kMaxNameBytes;
    // Do not cut a UTF-8 sequence apart.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) name = "Quorvane Job";
  return name;
}

std::string CPrintFile::DocumentFormat(const std::string& extension) {
  if (extension == "pdf") return "application/pdf";
  if (extension == "ps") return "application/postscript";
  return "application/octet-stream";
}

bool CPrintFile::HasRegisteredApplication(platform::Spooler& spooler, const std::string& printer,
                                          const std::string& extension) {
  return spooler.AcceptsFormat(printer, DocumentFormat(extension));
}

DWORD CPrintFile::CreatePrintFile(const std::string& name, const std::string& directory,
                                  const std::string& extension) {
  DiscardPrintFile();
  if (directory.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string base = JoinPath(directory, MakePlainFileName(name));
  for (unsigned long n = 0; n < kMaxUniqueTries; ++n) {
    std::string candidate = MakeUniquePrintFileName(base, extension, n);
    // CreateNew fails with EEXIST on a taken name, which moves on to the next n; any other error
    // ends the search at once.
    platform::File file = platform::File::Open(candidate, platform::File::Mode::CreateNew);
    if (file) {
      m_file = std::move(file);
      m_strPath = candidate;
      return 0;
    }
    if (file.Error() != EEXIST) return platform::WinErrorFromErrno(file.Error());
  }
  // Reached only when all 100000 candidates, n = 0 to 99999, were taken.
  return ERROR_FILE_EXISTS;
}

int CPrintFile::WritePrintFile(const void* data, std::size_t length) {
  if (!m_file) {
    LogMessage(LOG_ERROR, kModule, "no file open!");
    return -1;
  }
  if (!m_file.WriteAll(data, length)) {
    LogMessage(LOG_ERROR, kModule, "could not write to archive! disk full?");
    return -2;
  }
  return 0;
}

void CPrintFile::ClosePrintFile() { m_file.Close(); }

void CPrintFile::DiscardPrintFile() {
  const bool wasOpen = m_file.IsOpen();
  ClosePrintFile();
  // A file that is already closed is not removed here; only its path is forgotten.
  if (wasOpen && !m_strPath.empty()) platform::RemoveFile(m_strPath);
  m_strPath.clear();
}
