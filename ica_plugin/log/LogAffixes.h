// Pieces of text put before and after every log line: the date with the time since the last
// line, the process and thread, a full stop and the line break.
#pragma once

#include <chrono>
#include <memory>

#include "ica_plugin/log/LogStreams.h"

namespace Quorvane::Logging {

class CLogable {
 public:
  virtual ~CLogable() = default;
  virtual void Apply(CLogStreamMem& line) = 0;
  virtual std::unique_ptr<CLogable> Clone() const = 0;
};

class CLogPrefix : public CLogable {};
class CLogPostfix : public CLogable {};

// "dd.mm.yyyy hh:mm:ss (elapsed) ": the milliseconds since this prefix last wrote, or since it
// was made for the first line.
class CLogPrefixDate : public CLogPrefix {
 public:
  void Apply(CLogStreamMem& line) override;
  std::unique_ptr<CLogable> Clone() const override { return std::make_unique<CLogPrefixDate>(); }

 private:
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

class CLogPrefixTIdPId : public CLogPrefix {
 public:
  void Apply(CLogStreamMem& line) override;
  std::unique_ptr<CLogable> Clone() const override { return std::make_unique<CLogPrefixTIdPId>(); }
};

class CLogPostfixPoint : public CLogPostfix {
 public:
  void Apply(CLogStreamMem& line) override { line.Write(".", 1); }
  std::unique_ptr<CLogable> Clone() const override { return std::make_unique<CLogPostfixPoint>(); }
};

class CLogPostfixLinebreak : public CLogPostfix {
 public:
  void Apply(CLogStreamMem& line) override { line.Write("\r\n", 2); }
  std::unique_ptr<CLogable> Clone() const override { return std::make_unique<CLogPostfixLinebreak>(); }
};

}  // namespace Quorvane::Logging
