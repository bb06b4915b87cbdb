/*
 * Compiles a pattern once with PCRE2 and runs it over subjects, reporting matches as byte offsets.
 * find does the matching; find_all steps it along the subject, and replace_all joins the text
 * between find_all's spans. Both therefore inherit find's rule that a failed search reads as no
 * match. The compiled code does not change after construction, which lets threads share a Regex,
 * while limits and JIT stack sit in a per-thread match context.
 */
#include "builtin_tools/text/pcre_regex.hpp"

// Must be defined before pcre2.h is included; 8 selects the byte-based functions, so offsets count
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace norvel::tools {
namespace {

// Limits keep a pathological subject from pinning a tool thread; a search that hits them is
// treated as finding nothing, which the callers already handle.
constexpr uint32_t kMatchLimit = 50'000'000;
// Bounds the interpreter only; JIT matching ignores the depth limit.
constexpr uint32_t kDepthLimit = 100'000;
// The JIT stack starts at 32 KiB and may grow to this size; a match needing more fails and counts
// as not found.
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// Match context and JIT stack are per thread: the compiled code is shared, the scratch is not.
struct ThreadScratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadScratch() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    // The stack is null when it could not be created, for instance without JIT support; the
    // context then works without one.
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadScratch() {
    pcre2_match_context_free(context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
  ThreadScratch(ThreadScratch const&) = delete;
  ThreadScratch& operator=(ThreadScratch const&) = delete;
};

pcre2_match_context* thread_context() {
  // Built on a thread's first match and freed when the thread ends, so the returned pointer must
  // stay on this thread.
  thread_local ThreadScratch scratch;
  return scratch.context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

Regex::Regex(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  // Fixes LF as the line break whatever default the library was built with, so a CR is an ordinary
  // character to "." and the anchors.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX,
                             &error, &offset, ctx.get());
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw std::logic_error(fmt::format("bad pattern {} at {}: {}", pattern, offset,
                                       reinterpret_cast<char const*>(buffer)));
  }
  // Without JIT support the interpreter runs the same pattern; nothing else changes.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  capture_count_ = captures;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  // from == size is allowed, because an empty match can still sit at the very end.
  if (from > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  int const rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, 0, data.get(), thread_context());
  // A negative code covers both "no match" and errors such as an ill-formed subject or an exceeded
  // limit.
  if (rc <= 0) return std::nullopt;
  auto const* ov = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.groups.resize(capture_count_ + 1, {std::string_view::npos, std::string_view::npos});
  // rc is one more than the highest group that took part, so later groups keep npos. For
  // "(a)|(b)", subject "a" gives rc 2 and group 2 stays npos; subject "b" gives rc 3 with group 1
  // unset and group 2 at {0, 1}.
  for (std::size_t g = 0; g < static_cast<std::size_t>(rc) && g <= capture_count_; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m.groups[g] = {ov[2 * g], ov[2 * g + 1]};
  }
  return m;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t from = 0;
  while (from <= subject.size()) {
    auto m = find(subject, from);
    if (!m) break;
    std::size_t next = m->end();
    if (m->end() == m->start()) {
      // An empty match moves the search one character on, so the loop always ends.
      if (next >= subject.size()) {
        out.push_back(std::move(*m));
        break;
      }
      // Skips UTF-8 continuation bytes too, since PCRE2 rejects a start offset inside a character.
      // For "x*" on "éa" the empty match at 0 moves the search to 2, not 1.
      ++next;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
    }
    out.push_back(std::move(*m));
    from = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view literal) const {
  std::string out;
  std::size_t copied = 0;
  for (auto const& m : find_all(subject)) {
    // Copies the untouched text since the previous match: "\d+" replaced by "#" turns "a1b22" into
    // "a#b#".
    out.append(subject.substr(copied, m.start() - copied));
    out.append(literal);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace norvel::tools
