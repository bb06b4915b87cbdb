/*
 * Compiles a pattern into an owned PCRE2 code object and tries to add JIT code to it, for both the
 * globs and the line regex.
 */
#include "builtin_tools/file_tools/detail/pcre.hpp"

#include <fmt/format.h>

namespace norvel::tools::detail {

Result<Pcre2Code> compile_pcre2(std::string_view pattern, std::uint32_t options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &error_code, &error_offset, nullptr);
  if (raw == nullptr) {
    PCRE2_UCHAR buffer[256];
    int const n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    // The length is negative when the message could not be fetched whole, and the bare error
    // number is used then.
    std::string message = n > 0 ? std::string(reinterpret_cast<char const*>(buffer), n)
                                : fmt::format("error {}", error_code);
    // The offset counts bytes into `pattern`, which for a glob is the translated expression.
    return fail("{} at offset {}", message, error_offset);
  }
  Pcre2Code code(raw);
  // Without the JIT (unsupported platform, no executable memory) the interpreter still works.
  (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace norvel::tools::detail
