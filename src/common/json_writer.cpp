#include "common/json_writer.hpp"

namespace norvel::common {

namespace {

template <class J>
std::string dump(J const& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string to_pretty_text(OrderedJson const& value) { return dump(value, 2); }
std::string to_pretty_text(nlohmann::json const& value) { return dump(value, 2); }
std::string to_compact_text(OrderedJson const& value) { return dump(value, -1); }
std::string to_compact_text(nlohmann::json const& value) { return dump(value, -1); }

}  // namespace norvel::common
