// A compiled PCRE2 pattern (UTF, Unicode classes, JIT), shared read-only by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvel::terminal::detail {

class Regex {
 public:
  // An invalid pattern is a fault in the program and throws std::logic_error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex const&) = delete;
  Regex& operator=(Regex const&) = delete;

  // Byte offsets of the leftmost match at or after `from`. Text that is not UTF-8, or a search
  // beyond the match limits, counts as no match.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject,
                                                          std::size_t from = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // For a caller that has checked `subject` is UTF-8 once and tries many patterns on it.
  bool is_match_in_utf8(std::string_view subject) const;

  // Every match, found left to right without overlap, removed.
  std::string remove_all(std::string_view subject) const;

 private:
  std::optional<std::pair<std::size_t, std::size_t>> search(std::string_view subject, std::size_t from,
                                                            unsigned options) const;

  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace norvel::terminal::detail
