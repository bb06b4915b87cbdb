// Owning handles and compilation helpers over PCRE2 (8-bit code units).
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace norvel::tools::detail {

struct Pcre2CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct Pcre2MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct Pcre2MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct Pcre2JitStackFree {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

using Pcre2Code = std::unique_ptr<pcre2_code, Pcre2CodeFree>;
using Pcre2MatchData = std::unique_ptr<pcre2_match_data, Pcre2MatchDataFree>;
using Pcre2MatchContext = std::unique_ptr<pcre2_match_context, Pcre2MatchContextFree>;
using Pcre2JitStack = std::unique_ptr<pcre2_jit_stack, Pcre2JitStackFree>;

// Compiles and JIT-compiles when the JIT is available. The error is the engine's message with
// the offset at which it stopped, e.g. "missing closing parenthesis at offset 4".
Result<Pcre2Code> compile_pcre2(std::string_view pattern, std::uint32_t options);

}  // namespace norvel::tools::detail
