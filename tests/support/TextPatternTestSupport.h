// Extended POSIX regular expressions for tests that look for lines in a log or a program's output
// (regcomp and regexec of the C library; [0-9] where other dialects write \d).
#pragma once

#include <regex.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qvtest {

class TextPattern {
 public:
  explicit TextPattern(const std::string& pattern) {
    if (::regcomp(&m_regex, pattern.c_str(), REG_EXTENDED) != 0) {
      throw std::invalid_argument("bad pattern: " + pattern);
    }
  }
  ~TextPattern() { ::regfree(&m_regex); }
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  // The first match in `text` and its groups (an unmatched group is empty); nothing when there
  // is no match.
  std::vector<std::string> Search(const std::string& text) const {
    std::vector<regmatch_t> groups(m_regex.re_nsub + 1);
    if (::regexec(&m_regex, text.c_str(), groups.size(), groups.data(), 0) != 0) return {};
    std::vector<std::string> found;
    for (const regmatch_t& g : groups) {
      found.push_back(g.rm_so < 0 ? std::string() : text.substr(g.rm_so, g.rm_eo - g.rm_so));
    }
    return found;
  }
  // The groups when the whole of `text` matches; nothing otherwise.
  std::vector<std::string> Match(const std::string& text) const {
    std::vector<std::string> found = Search(text);
    return !found.empty() && found[0] == text ? found : std::vector<std::string>();
  }

 private:
  regex_t m_regex;
};

}  // namespace qvtest
