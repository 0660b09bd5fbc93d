/*
 * Classifies the connection server's address text by splitting it on dots and checking each part,
 * either as a dotted IPv4 number or as a host-name label.
 */
#include "app/ui/decisions/ServerAddress.h"

#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  // Starts with one empty part, so n separators give n+1 parts, and "a..b" yields an empty middle
  // part.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsDottedIPv4(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) {
    return false;
  }
  for (const std::string& part : parts) {
    // At most three digits keep stoi in range; "256" fails the 255 check.
    if (part.empty() || part.size() > 3 || !AllDigits(part) || std::stoi(part) > 255) {
      return false;
    }
  }
  return true;
}

bool IsValidHostName(const std::string& text) {
  std::string name = text;
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  const std::vector<std::string> labels = Split(name, '.');
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsLetter(c) && !IsDigit(c) && c != '-') {
        return false;
      }
    }
  }
  // A numeric last label is allowed only alone: "host.123" fails and "123" passes.
  return !AllDigits(labels.back()) || labels.size() == 1;
}

int CheckServerAddress(const std::string& text) {
  // Empty and all-digit texts pass this test and then return 1 below.
  if (!IsDottedIPv4(text) && !text.empty() && !AllDigits(text) && !IsValidHostName(text)) {
    return ERROR_INVALID_HOST_NAME;
  }
  return AllDigits(text) ? 1 : 0;
}
