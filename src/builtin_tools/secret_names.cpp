/*
 * Forwards to the redaction matcher, so callers need not include its detail header.
 */
#include "builtin_tools/secret_names.hpp"

#include "builtin_tools/detail/redact.hpp"

namespace norvel::tools {

bool names_secret(std::string_view name) { return detail::key_names_secret(name); }

}  // namespace norvel::tools
