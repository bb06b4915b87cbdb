// The user's regular expression for the content search: compiled once per call, matched line by
// line from several threads, with limits that stop a runaway pattern.
#pragma once

#include "builtin_tools/file_tools/detail/pcre.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::tools::detail {

struct RegexLimits {
  std::uint32_t match_limit = 10'000'000;
  std::uint32_t depth_limit = 100'000;
  std::uint32_t heap_limit_kib = 64 * 1024;
  std::size_t jit_stack_max = 4 * 1024 * 1024;
};

// Shared read-only by every thread of one search.
class LineRegex {
 public:
  // UTF with Unicode classes: "\s", "\d" and "\w" are the Unicode ones.
  static Result<LineRegex> compile(std::string_view pattern, RegexLimits limits = {});

  pcre2_code const* code() const { return code_.get(); }
  bool has_jit() const { return has_jit_; }
  RegexLimits const& limits() const { return limits_; }

  // A text every matching line must contain, or empty when none is known. Lines without it
  // need not be tried, which turns most of a search into a plain substring scan.
  std::string const& required_literal() const { return literal_; }

 private:
  LineRegex(Pcre2Code code, bool jit, std::string literal, RegexLimits limits);

  Pcre2Code code_;
  bool has_jit_;
  std::string literal_;
  RegexLimits limits_;
};

// The per-thread half: match data, match limits and a JIT stack.
class LineMatcher {
 public:
  explicit LineMatcher(LineRegex const& regex);

  // `line` must be valid UTF-8 and hold no line break. Hitting a limit counts as no match.
  bool matches(std::string_view line);

 private:
  LineRegex const& regex_;
  Pcre2MatchData data_;
  Pcre2MatchContext context_;
  Pcre2JitStack jit_stack_;
};

// Exposed for tests: the longest run of plain characters every match of `pattern` contains, or
// empty when the pattern's shape is outside what the analysis understands.
std::string required_literal_of(std::string_view pattern);

}  // namespace norvel::tools::detail
