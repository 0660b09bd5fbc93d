// CStdException: the exception that code built on the class library throws in place of the
// standard exceptions of the parameter sets, so that its own handlers see one kind: the standard
// exception's category and a copy of its message.
#pragma once

#include <exception>
#include <ios>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Quorvane::QVAutolink::Protocol {

class CStdException : public std::exception {
 public:
  enum Category {
    kStdException = 0,
    kInvalidArgument = 1,
    kLogicError = 2,
    kOverflowError = 3,
    kStreamFailure = 4,
  };

  explicit CStdException(const std::exception& e) : CStdException(kStdException, e) {}
  explicit CStdException(const std::invalid_argument& e) : CStdException(kInvalidArgument, e) {}
  explicit CStdException(const std::logic_error& e) : CStdException(kLogicError, e) {}
  explicit CStdException(const std::overflow_error& e) : CStdException(kOverflowError, e) {}
  explicit CStdException(const std::ios_base::failure& e) : CStdException(kStreamFailure, e) {}
  CStdException(const CStdException& other) noexcept;
  CStdException& operator=(const CStdException& other) noexcept;

  int GetCategory() const { return m_category; }
  // The copy of the message; nullptr when the exception had none or the copy failed.
  const char* GetMessage() const { return m_message.get(); }
  const char* what() const noexcept override { return m_message != nullptr ? m_message.get() : ""; }

  // Called inside a handler: throws the exception being handled again, a standard exception as a
  // CStdException of its category. Memory exceptions and all others pass unchanged.
  [[noreturn]] static void ThrowCurrent();

 private:
  CStdException(int category, const std::exception& e) noexcept;

  int m_category;
  std::unique_ptr<char[]> m_message;
};

// Runs `body`, which works on parameter sets; a standard exception leaves it as a CStdException.
template <typename F>
decltype(auto) ConvertStdExceptions(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    CStdException::ThrowCurrent();
  }
}

}  // namespace Quorvane::QVAutolink::Protocol
