// A compiled PCRE2 pattern (UTF, Unicode classes, JIT) shared read-only by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::tools {

// Unicode White_Space as a pattern piece. PCRE2's "\s" under UCP also takes U+180E, which
// Unicode no longer counts as white space; our trimming follows the Unicode property, and the
// patterns must agree with it.
#define NORVEL_RE_WS "[^\\S\\x{180E}]"

class Regex {
 public:
  // Group offsets of one match; a group that did not take part holds npos.
  struct Match {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t start() const { return groups[0].first; }
    std::size_t end() const { return groups[0].second; }
    bool has(std::size_t group) const {
      return group < groups.size() && groups[group].first != std::string_view::npos;
    }
    std::string_view text(std::string_view subject, std::size_t group) const {
      if (!has(group)) return {};
      return subject.substr(groups[group].first, groups[group].second - groups[group].first);
    }
  };

  // `^` and `$` follow the pattern's own flags; without (?m) `$` matches only at the very end,
  // and with it `^` also matches after a final line break. "." never matches LF.
  // An invalid pattern is a fault in the program and throws std::logic_error.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex const&) = delete;
  Regex& operator=(Regex const&) = delete;

  // The leftmost match starting the search at byte `from`. A subject that is not UTF-8, or a
  // search that exceeds the match limits, counts as no match.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }

  // Every match, left to right, without overlap.
  std::vector<Match> find_all(std::string_view subject) const;

  // Every match replaced by `literal` (no group references).
  std::string replace_all(std::string_view subject, std::string_view literal) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
  std::size_t capture_count_ = 0;
};

}  // namespace norvel::tools
