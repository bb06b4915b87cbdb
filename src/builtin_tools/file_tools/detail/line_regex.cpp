#include "builtin_tools/file_tools/detail/line_regex.hpp"

#include <cctype>
#include <utility>

namespace norvel::tools::detail {
namespace {

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "{n}", "{n,}" or "{n,m}" starting at p[i]; `end` is set past the "}".
bool counted_quantifier(std::string_view p, std::size_t i, std::size_t& end) {
  std::size_t j = i + 1;
  std::size_t digits = 0;
  while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j, ++digits;
  if (digits == 0) return false;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  }
  if (j >= p.size() || p[j] != '}') return false;
  end = j + 1;
  return true;
}

// Past the "]" of the class opened at p[i], or npos for a class the analysis does not read.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    char const c = p[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '='))
      return std::string_view::npos;
    if (c == ']') return j + 1;
    ++j;
  }
  return std::string_view::npos;
}

std::size_t utf8_length(unsigned char c) {
  return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
}

}  // namespace

std::string required_literal_of(std::string_view p) {
  // Quoting changes what every later character means; not worth reading.
  if (p.find("\\Q") != std::string_view::npos) return {};
  std::string best, run;
  int depth = 0;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto drop_last_char = [&] {
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
  };
  auto skip_quantifier_suffix = [&](std::size_t& i) {
    if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    char const c = p[i];
    if (c == '*' || c == '?') {
      // The character before may be absent from a match.
      if (depth == 0) drop_last_char(), end_run();
      ++i;
      skip_quantifier_suffix(i);
    } else if (c == '+') {
      if (depth == 0) end_run();
      ++i;
      skip_quantifier_suffix(i);
    } else if (c == '{') {
      std::size_t end;
      if (!counted_quantifier(p, i, end)) return {};
      if (depth == 0) drop_last_char(), end_run();
      i = end;
      skip_quantifier_suffix(i);
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      char const d = p[i + 1];
      if (is_ascii_alnum(d)) {
        // Single-letter escapes that stand for a class or an assertion; anything longer
        // (\x{..}, \p{..}, back references, \Q) is out of scope.
        static constexpr std::string_view kSimple = "dDwWsSbBhHvVRXnrtfeaAzZGK";
        if (kSimple.find(d) == std::string_view::npos) return {};
        if (depth == 0) end_run();
      } else {
        if (static_cast<unsigned char>(d) >= 0x80) return {};
        if (depth == 0) run.push_back(d);
      }
      i += 2;
    } else if (c == '[') {
      std::size_t const end = skip_class(p, i);
      if (end == std::string_view::npos) return {};
      if (depth == 0) end_run();
      i = end;
    } else if (c == '(') {
      // Verbs such as (*ACCEPT) can end a match early; option settings change later literals.
      if (i + 1 < p.size() && p[i + 1] == '*') return {};
      if (i + 1 < p.size() && p[i + 1] == '?') {
        char const e = i + 2 < p.size() ? p[i + 2] : '\0';
        bool const plain = e == ':' || e == '=' || e == '!' ||
                           (e == '<' && i + 3 < p.size() && (p[i + 3] == '=' || p[i + 3] == '!'));
        if (!plain) return {};
      }
      if (depth == 0) end_run();
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return {};
      ++i;
    } else if (c == '|') {
      if (depth == 0) return {};
      ++i;
    } else if (c == '.' || c == '^' || c == '$') {
      if (depth == 0) end_run();
      ++i;
    } else {
      std::size_t const len = utf8_length(static_cast<unsigned char>(c));
      if (depth == 0) run.append(p.substr(i, len));
      i += len;
    }
  }
  end_run();
  return best;
}

LineRegex::LineRegex(Pcre2Code code, bool jit, std::string literal, RegexLimits limits)
    : code_(std::move(code)), has_jit_(jit), literal_(std::move(literal)), limits_(limits) {}

Result<LineRegex> LineRegex::compile(std::string_view pattern, RegexLimits limits) {
  auto code = compile_pcre2(pattern, PCRE2_UTF | PCRE2_UCP);
  if (!code) return code.error();
  std::size_t jit_size = 0;
  bool const jit = pcre2_pattern_info(code->get(), PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
  return LineRegex(std::move(*code), jit, required_literal_of(pattern), limits);
}

LineMatcher::LineMatcher(LineRegex const& regex)
    : regex_(regex),
      data_(pcre2_match_data_create_from_pattern(regex.code(), nullptr)),
      context_(pcre2_match_context_create(nullptr)) {
  auto const& limits = regex.limits();
  pcre2_set_match_limit(context_.get(), limits.match_limit);
  pcre2_set_depth_limit(context_.get(), limits.depth_limit);
  pcre2_set_heap_limit(context_.get(), limits.heap_limit_kib);
  if (regex.has_jit()) {
    jit_stack_.reset(pcre2_jit_stack_create(32 * 1024, limits.jit_stack_max, nullptr));
    if (jit_stack_) pcre2_jit_stack_assign(context_.get(), nullptr, jit_stack_.get());
  }
}

bool LineMatcher::matches(std::string_view line) {
  auto const* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  int rc;
  if (regex_.has_jit()) {
    rc = pcre2_jit_match(regex_.code(), subject, line.size(), 0, 0, data_.get(), context_.get());
    // A pattern that needs more stack than the JIT has still gets an answer from the interpreter,
    // which keeps to the heap and depth limits instead.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(regex_.code(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                       data_.get(), context_.get());
  } else {
    rc = pcre2_match(regex_.code(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK, data_.get(),
                     context_.get());
  }
  return rc >= 0;
}

}  // namespace norvel::tools::detail
