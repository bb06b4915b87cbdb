/*
 * Translates a glob into a regular expression in one left-to-right pass and matches candidates
 * with PCRE2. The translator is a small recursive parser: `sequence` hands braces to
 * `alternatives`, which calls `sequence` again for each part, and all of them advance the shared
 * offset `i_`. ASCII case is folded in the translated text, by listing both cases of a letter, and
 * other characters are written as hex escapes so that none can act as regex syntax.
 */
#include "builtin_tools/file_tools/detail/glob.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace norvel::tools::detail {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at p[i] and advances i; kInvalid for bytes that are not UTF-8.
char32_t next_code_point(std::string_view p, std::size_t& i) {
  auto const c = static_cast<unsigned char>(p[i]);
  // The lead byte gives the length; a stray continuation byte gives 0 and is refused. For E4 B8 AD
  // the length is 3 and the bits 4, 38 and 2D (hex) join to 4E2D. The caller must ensure i <
  // p.size(), and `i` stays put on failure.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > p.size()) return kInvalid;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto const b = static_cast<unsigned char>(p[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hex(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

std::string literal(char32_t c) {
  if (is_ascii_letter(c)) {
    // Bit 0x20 is the only difference between the ASCII cases, so 'q' and 'Q' both give "[qQ]".
    char const lower = static_cast<char>(c | 0x20);
    char const upper = static_cast<char>(lower & ~0x20);
    return std::string{'[', lower, upper, ']'};
  }
  if (c >= '0' && c <= '9') return std::string(1, static_cast<char>(c));
  return hex(c);
}

struct Range {
  char32_t lo, hi;
};

// Adds the other-case counterpart of the ASCII letters a range covers.
void add_ascii_case(std::vector<Range>& ranges, Range r) {
  auto fold = [&](char32_t from_lo, char32_t from_hi, int shift) {
    char32_t const lo = std::max(r.lo, from_lo), hi = std::min(r.hi, from_hi);
    if (lo <= hi) ranges.push_back({lo + shift, hi + shift});
  };
  fold('a', 'z', -32);
  fold('A', 'Z', 32);
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  Result<std::string> run() {
    auto out = sequence(false);
    if (!out) return out;
    return out;
  }

 private:
  // One sequence of tokens; inside braces it stops before "," or "}".
  Result<std::string> sequence(bool in_braces) {
    std::string out;
    bool last_was_slash = false;
    bool const top = !in_braces;
    while (i_ < p_.size()) {
      char const c = p_[i_];
      // The delimiter is left unread for `alternatives` to consume. Outside braces ',' and '}' are
      // ordinary characters.
      if (in_braces && (c == ',' || c == '}')) break;
      bool slash_now = false;
      if (c == '*') {
        std::size_t const stars_at = i_;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') {
          i_ += 2;
          bool const at_end = i_ == p_.size();
          bool const slash_next = !at_end && p_[i_] == '/';
          if (top && stars_at == 0 && slash_next) {
            ++i_;
            out += "(?:.*/)?";
          } else if (top && last_was_slash && at_end) {
            out.pop_back();
            out += "/.*";
          } else if (top && last_was_slash && slash_next) {
            ++i_;
            out.pop_back();
            out += "/(?:.*/)?";
          } else {
            // Anywhere else, including inside braces, a double star means the same as a single
            // one.
            out += ".*";
          }
        } else {
          ++i_;
          out += ".*";
        }
      } else if (c == '?') {
        ++i_;
        out += '.';
      } else if (c == '[') {
        auto cls = char_class();
        if (!cls) return cls.error();
        out += *cls;
      } else if (c == '{') {
        auto alt = alternatives();
        if (!alt) return alt.error();
        out += *alt;
      } else if (c == '\\') {
        ++i_;
        if (i_ == p_.size()) return fail("dangling '\\' at the end of the pattern");
        char32_t const cp = next_code_point(p_, i_);
        if (cp == kInvalid) return fail("the pattern is not valid UTF-8");
        out += literal(cp);
      } else if (c == '/') {
        ++i_;
        out += '/';
        slash_now = true;
      } else {
        char32_t const cp = next_code_point(p_, i_);
        if (cp == kInvalid) return fail("the pattern is not valid UTF-8");
        out += literal(cp);
      }
      last_was_slash = slash_now;
    }
    return out;
  }

  Result<std::string> alternatives() {
    std::size_t const open = i_;
    ++i_;  // "{"
    std::vector<std::string> parts;
    while (true) {
      auto part = sequence(true);
      if (!part) return part.error();
      // Dropping empty parts means "x{,a}" still requires the "a"; a group with nothing but empty
      // parts adds nothing to the expression.
      if (!part->empty()) parts.push_back(std::move(*part));
      if (i_ == p_.size())
        return fail("unclosed alternative group opened at offset {}; missing '}}'", open);
      // `sequence` stopped at ',' or '}', so this steps over one delimiter and goes on only after
      // a comma.
      if (p_[i_++] == '}') break;
    }
    if (parts.empty()) return std::string();
    std::string out = "(?:";
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k) out += '|';
      out += parts[k];
    }
    out += ')';
    return out;
  }

  Result<std::string> char_class() {
    std::size_t const open = i_;
    ++i_;  // "["
    bool negated = false;
    if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
      negated = true;
      ++i_;
    }
    std::vector<Range> ranges;
    bool first = true;
    while (true) {
      if (i_ == p_.size()) return fail("unclosed character class opened at offset {}; missing ']'", open);
      // A ']' in first place is a member, not the end, so "[]a]" holds ']' and 'a'.
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      auto lo = class_char();
      if (!lo) return lo.error();
      char32_t hi = *lo;
      // A '-' right before the closing ']' is a plain member, as in "[a-]". The bounds check also
      // guarantees that the second `class_char` has a character to read.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto h = class_char();
        if (!h) return h.error();
        hi = *h;
        if (hi < *lo) return fail("invalid range in character class at offset {}", open);
      }
      ranges.push_back({*lo, hi});
    }
    // The count is fixed before the loop, since `add_ascii_case` appends to the same vector and
    // its additions must not be folded again. Folding before negation makes "[!a]" exclude 'A'
    // too.
    std::size_t const own = ranges.size();
    for (std::size_t k = 0; k < own; ++k) add_ascii_case(ranges, ranges[k]);
    std::string out = negated ? "[^" : "[";
    for (auto const& r : ranges) {
      out += hex(r.lo);
      if (r.hi != r.lo) out += '-' + hex(r.hi);
    }
    out += ']';
    return out;
  }

  Result<char32_t> class_char() {
    if (p_[i_] == '\\') {
      ++i_;
      if (i_ == p_.size()) return fail("dangling '\\' at the end of the pattern");
    }
    char32_t const cp = next_code_point(p_, i_);
    if (cp == kInvalid) return fail("the pattern is not valid UTF-8");
    return cp;
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

}  // namespace

// The scratch area is sized from `code_`, so `code_` must stay declared before `scratch_` in the
// class.
Glob::Glob(Pcre2Code code, std::string translated)
    : code_(std::move(code)),
      scratch_(pcre2_match_data_create_from_pattern(code_.get(), nullptr)),
      translated_(std::move(translated)) {}

Result<Glob> Glob::compile(std::string_view pattern) {
  auto regex = Translator(pattern).run();
  if (!regex) return regex.error();
  // The two anchoring options force a match of the whole candidate, and DOTALL lets '.' match a
  // line break in a name.
  auto code = compile_pcre2(*regex, PCRE2_UTF | PCRE2_DOTALL | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  if (!code) return code.error();
  return Glob(std::move(*code), std::move(*regex));
}

bool Glob::matches(std::string_view candidate) const { return matches(candidate, scratch_.get()); }

bool Glob::matches(std::string_view candidate, pcre2_match_data* scratch) const {
  // The UTF check is skipped for speed, which makes valid UTF-8 a precondition. Any negative
  // result, whether no match or a matching error, reads as false.
  int const rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(candidate.data()),
                             candidate.size(), 0, PCRE2_NO_UTF_CHECK, scratch, nullptr);
  return rc >= 0;
}

Pcre2MatchData Glob::new_scratch() const {
  return Pcre2MatchData(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
}

}  // namespace norvel::tools::detail
