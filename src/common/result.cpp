/*
 * Turns system error numbers and std::error_code values into Error records.
 */
#include "common/result.hpp"

#include <cstring>

namespace norvel {

Error os_error(int os_code) {
  return fail_os(fmt::format("{} (os error {})", std::strerror(os_code), os_code), os_code);
}

Error os_error(std::error_code const& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  // Other categories number their errors differently, so strerror would describe an unrelated
  // failure.
  return fail_os(ec.message(), ec.value());
}

}  // namespace norvel
