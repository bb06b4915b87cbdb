// File-name globs: *, ?, classes, {a,b} alternatives and ** forms, ASCII letters without case.
#pragma once

#include "builtin_tools/file_tools/detail/pcre.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace norvel::tools::detail {

// A compiled glob that must match the whole candidate. "*" and "?" also match "/", "\" escapes
// the next character, empty alternatives are dropped. Matching reuses one scratch area, so one
// Glob serves one thread at a time unless each brings a scratch area of its own.
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);

  // `candidate` must be valid UTF-8.
  bool matches(std::string_view candidate) const;
  // The same with a scratch area of the caller's (new_scratch), so several threads can match at once.
  bool matches(std::string_view candidate, pcre2_match_data* scratch) const;
  Pcre2MatchData new_scratch() const;

  // The regular expression the glob was translated to; for diagnostics and tests.
  std::string const& translated() const { return translated_; }

 private:
  Glob(Pcre2Code code, std::string translated);

  Pcre2Code code_;
  Pcre2MatchData scratch_;
  std::string translated_;
};

}  // namespace norvel::tools::detail
