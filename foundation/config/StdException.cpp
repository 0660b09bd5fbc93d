/*
 * Wraps standard exceptions in one type that carries a category and its own heap copy of the
 * message, made without throwing. Each copy or assignment duplicates the message, so every object
 * owns its text. ThrowCurrent maps the exception being handled to the constructor of its category.
 */
#include "foundation/config/StdException.h"

#include <cstring>
#include <new>

namespace Quorvane::QVAutolink::Protocol {

namespace {

// A heap copy of `text`; nullptr for no text or when memory runs out.
std::unique_ptr<char[]> CopyMessage(const char* text) noexcept {
  if (text == nullptr) {
    return nullptr;
  }
  const std::size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
  if (copy != nullptr) {
    std::memcpy(copy.get(), text, size);
  }
  return copy;
}

}  // namespace

CStdException::CStdException(int category, const std::exception& e) noexcept
    : m_category(category), m_message(CopyMessage(e.what())) {}

// If the copy fails the message is null, and what() then gives "".
CStdException::CStdException(const CStdException& other) noexcept
    : std::exception(other), m_category(other.m_category), m_message(CopyMessage(other.m_message.get())) {}

CStdException& CStdException::operator=(const CStdException& other) noexcept {
  if (this != &other) {
    m_message = CopyMessage(other.m_message.get());
    m_category = other.m_category;
  }
  return *this;
}

void CStdException::ThrowCurrent() {
  try {
    // Outside a handler this rethrow calls std::terminate.
    throw;
  } catch (const CStdException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw CStdException(e);
  } catch (const std::overflow_error& e) {
    throw CStdException(e);
  } catch (const std::ios_base::failure& e) {
    throw CStdException(e);
  } catch (const std::logic_error& e) {
    throw CStdException(e);
  } catch (const std::exception& e) {
    // An exception that is not a std::exception matches no clause and leaves unchanged.
    throw CStdException(e);
  }
}

}  // namespace Quorvane::QVAutolink::Protocol
