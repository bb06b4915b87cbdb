/*
 * Finds a header by scanning the fields in arrival order, so the first of several equal names
 * wins; the returned view points into the stored string.
 */
#include "nats/message.hpp"

namespace norvel::nats {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (auto const& [n, v] : fields_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

}  // namespace norvel::nats
