// The plug-in's logger: lines composed between Begin and End, filtered by a level mask (1 errors,
// 2 warnings, 4 traces, 8 statistics), with prefixes and postfixes, written whole to an output
// stream. One logger serves the process; GetLogger() is null while logging is off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ica_plugin/log/LogAffixes.h"
#include "ica_plugin/log/LogStreams.h"

namespace Quorvane::Logging {

constexpr unsigned kLevelError = 1;
constexpr unsigned kLevelWarning = 2;
constexpr unsigned kLevelTrace = 4;
constexpr unsigned kLevelStatistics = 8;

// A number written as "%X" (upper case, no prefix): pointers and handles.
struct Hex {
  std::uint64_t value;
  explicit Hex(std::uint64_t v) : value(v) {}
  explicit Hex(const void* p) : value(reinterpret_cast<std::uintptr_t>(p)) {}
};

class CLogger {
 public:
  virtual ~CLogger() = default;
  virtual void AddPrefix(const CLogable& prefix) = 0;
  virtual void AddPostfix(const CLogable& postfix) = 0;
  // Begin holds the logger's lock until End, for every level.
  virtual void Begin(unsigned level) = 0;
  virtual void End(bool noPostfix) = 0;
  virtual CLogger& operator<<(unsigned long long value) = 0;
  virtual CLogger& operator<<(Hex value) = 0;
  virtual CLogger& operator<<(double value) = 0;
  virtual CLogger& operator<<(float value) = 0;
  virtual CLogger& operator<<(unsigned int value) = 0;
  virtual CLogger& operator<<(long value) = 0;
  virtual CLogger& operator<<(unsigned long value) = 0;
  virtual CLogger& operator<<(int value) = 0;
  virtual CLogger& operator<<(unsigned short value) = 0;
  virtual CLogger& operator<<(short value) = 0;
  virtual CLogger& operator<<(bool value) = 0;
  virtual CLogger& operator<<(unsigned char value) = 0;
  virtual CLogger& operator<<(const char* text) = 0;
  virtual CLogger& operator<<(const std::string& text) = 0;
  virtual CLogger& operator<<(CLogable& piece) = 0;
  virtual void Location(const char* source, unsigned line) = 0;
};

class CDefaultLogger : public CLogger {
 public:
  CDefaultLogger(System::IO::COutputStream<char>* output, unsigned mask);

  void AddPrefix(const CLogable& prefix) override;
  void AddPostfix(const CLogable& postfix) override;
  void Begin(unsigned level) override;
  void End(bool noPostfix) override;
  CLogger& operator<<(unsigned long long value) override;
  CLogger& operator<<(Hex value) override;
  CLogger& operator<<(double value) override;
  CLogger& operator<<(float value) override;
  CLogger& operator<<(unsigned int value) override;
  CLogger& operator<<(long value) override;
  CLogger& operator<<(unsigned long value) override;
  CLogger& operator<<(int value) override;
  CLogger& operator<<(unsigned short value) override;
  CLogger& operator<<(short value) override;
  CLogger& operator<<(bool value) override;
  CLogger& operator<<(unsigned char value) override;
  CLogger& operator<<(const char* text) override;
  CLogger& operator<<(const std::string& text) override;
  CLogger& operator<<(CLogable& piece) override;
  void Location(const char* source, unsigned line) override;

 private:
  bool Enabled() const { return (m_level & m_mask) != 0; }
  CLogger& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  System::IO::COutputStream<char>* m_output;
  unsigned m_mask;
  unsigned m_level = 0;
  std::vector<std::unique_ptr<CLogable>> m_prefixes;
  std::vector<std::unique_ptr<CLogable>> m_postfixes;
  CLogStreamMem m_line;
  std::recursive_mutex m_lock;
};

// The process's logger (null: logging is off) and the file it writes to.
CLogger* GetLogger();
// Replaces the logger and its file; the old ones are deleted.
void SetLogger(std::unique_ptr<CLogger> logger, std::unique_ptr<CLogStreamFile> file);

// One log line in the usual pattern: Begin(level), Location(source, line), the insertions, End.
class CLogLine {
 public:
  CLogLine(unsigned level, const char* source, unsigned line) : m_logger(GetLogger()) {
    if (m_logger != nullptr) {
      m_logger->Begin(level);
      m_logger->Location(source, line);
    }
  }
  ~CLogLine() {
    if (m_logger != nullptr) m_logger->End(false);
  }
  CLogLine(const CLogLine&) = delete;
  CLogLine& operator=(const CLogLine&) = delete;
  template <typename T>
  CLogLine& operator<<(const T& value) {
    if (m_logger != nullptr) *m_logger << value;
    return *this;
  }

 private:
  CLogger* m_logger;
};

}  // namespace Quorvane::Logging

// A log line of this source file at `level`: ICA_LOG(kLevelError) << "text " << code;
#define ICA_LOG(level) ::Quorvane::Logging::CLogLine(::Quorvane::Logging::level, kLogSource, __LINE__)
