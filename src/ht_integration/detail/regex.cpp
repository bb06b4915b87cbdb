#include "ht_integration/detail/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace norvel::terminal::detail {
namespace {

pcre2_code* code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchContext() {
    pcre2_set_match_limit(ctx, 1'000'000);
    pcre2_set_depth_limit(ctx, 10'000);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* match_context() {
  thread_local MatchContext mc;
  return mc.ctx;
}

// Only the whole match's offsets are read, and a match whose groups do not fit still reports
// them, so one small block per thread serves every pattern (the output reader calls this per
// chunk; a block per call was an allocation and a free each time).
struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* match_data() {
  thread_local MatchData md;
  return md.data;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  if (c == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                           reinterpret_cast<char const*>(msg));
  }
  (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  code_ = c;
}

Regex::~Regex() { pcre2_code_free(code(code_)); }

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view subject,
                                                               std::size_t from) const {
  return search(subject, from, 0);
}

bool Regex::is_match_in_utf8(std::string_view subject) const {
  return search(subject, 0, PCRE2_NO_UTF_CHECK).has_value();
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::search(std::string_view subject, std::size_t from,
                                                                 unsigned options) const {
  pcre2_match_data* data = match_data();
  // rc 0: matched, with more groups than the block holds.
  int const rc = pcre2_match(code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, options, data, match_context());
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  return std::pair<std::size_t, std::size_t>{ov[0], ov[1]};
}

std::string Regex::remove_all(std::string_view subject) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    out.append(subject.substr(pos, m->first - pos));
    if (m->second == m->first) {
      // An empty match: keep one character and go on after it.
      if (m->first >= subject.size()) {
        pos = subject.size();
        break;
      }
      std::size_t next = m->first + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
      out.append(subject.substr(m->first, next - m->first));
      pos = next;
    } else {
      pos = m->second;
    }
  }
  if (pos < subject.size()) out.append(subject.substr(pos));
  return out;
}

}  // namespace norvel::terminal::detail
