// Test doubles of the print-output tests: an in-memory spooler, the printers of a fixed list with
// the context that hands them to the print output, and a private temporary directory per test
// program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/protocol/ClientContext.h"
#include "support/ClientTestSupport.h"
#include "platform/print/Spooler.h"

namespace jobstest {

struct FakeDocumentRecord {
  std::string printer, title, user, format, data;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::size_t> writes;  // the size of every Write
  enum State { Open, Finished, Cancelled } state = Open;
};

class FakeSpooler : public platform::Spooler {
 public:
  std::vector<std::string> printers{"Fake_A"};
  bool acceptsPdf = true;
  // Documents of these formats are refused when they start.
  std::vector<std::string> refusedFormats;
  int failWriteAt = -1;  // the n-th Write (0-based) fails
  std::vector<FakeDocumentRecord> documents;

  std::vector<platform::SpoolerPrinter> EnumPrinters() override {
    std::vector<platform::SpoolerPrinter> list;
    for (const std::string& n : printers) {
      platform::SpoolerPrinter p;
      p.name = n;
      list.push_back(p);
    }
    return list;
  }
  std::string GetDefaultPrinter() override { return printers.empty() ? "" : printers[0]; }
  bool PrinterExists(const std::string& name) override {
    for (const std::string& n : printers)
      if (n == name) return true;
    return false;
  }
  bool AcceptsFormat(const std::string& printer, const std::string& format) override {
    return PrinterExists(printer) && (format != "application/pdf" || acceptsPdf);
  }
  std::unique_ptr<platform::SpoolerDocument> StartDocument(
      const std::string& printer, const std::string& title, const std::string& user,
      const std::string& format,
      const std::vector<std::pair<std::string, std::string>>& options) override {
    if (!PrinterExists(printer)) return nullptr;
    for (const std::string& refused : refusedFormats)
      if (refused == format) return nullptr;
    FakeDocumentRecord record;
    record.printer = printer;
    record.title = title;
    record.user = user;
    record.format = format;
    record.options = options;
    documents.push_back(record);
    return std::make_unique<Doc>(this, documents.size() - 1);
  }

 private:
  struct Doc : platform::SpoolerDocument {
    Doc(FakeSpooler* s, std::size_t i) : spooler(s), index(i) {}
    ~Doc() override {
      if (Rec().state == FakeDocumentRecord::Open) Rec().state = FakeDocumentRecord::Cancelled;
    }
    FakeDocumentRecord& Rec() { return spooler->documents[index]; }
    bool Write(const void* data, std::size_t size) override {
      if (Rec().state != FakeDocumentRecord::Open) return false;
      if (writes++ == spooler->failWriteAt) {
        Rec().state = FakeDocumentRecord::Cancelled;
        return false;
      }
      Rec().data.append(static_cast<const char*>(data), size);
      Rec().writes.push_back(size);
      return true;
    }
    bool Finish() override {
      if (Rec().state != FakeDocumentRecord::Open) return false;
      Rec().state = FakeDocumentRecord::Finished;
      return true;
    }
    void Cancel() override {
      if (Rec().state == FakeDocumentRecord::Open) Rec().state = FakeDocumentRecord::Cancelled;
    }
    int JobId() const override { return static_cast<int>(index) + 1; }
    FakeSpooler* spooler;
    std::size_t index;
    int writes = 0;
  };
};

// The printer list ("Fake_A" with ID 1 unless changed) and the "AppPrinter" switch of a print
// output, handed over with a spooler and a file queue.
class FakeLookup : public clienttest::FakeClient {
 public:
  // The context lives as long as this object.
  const CClientContext& Context(platform::Spooler& spooler, CFilePrintQueue& queue) {
    Install(m_context);
    m_context.spooler = &spooler;
    m_context.filePrintQueue = &queue;
    return m_context;
  }

 private:
  CClientContext m_context;
};

// Points TMPDIR at a fresh directory of its own for the rest of the test program, so output
// files of different runs never meet.
inline std::string PrivateTmpDir() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/qvjobs.XXXXXX";
      path = mkdtemp(tmpl) ? tmpl : "";
      if (!path.empty()) setenv("TMPDIR", path.c_str(), 1);
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

// The client's own output directory under the private TMPDIR.
inline std::string ClientDir() {
  return PrivateTmpDir() + "/qvclient-" + std::to_string(getuid());
}

// The names of the files in a directory, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
inline UINT U(const std::string& s) { return static_cast<UINT>(s.size()); }

}  // namespace jobstest
