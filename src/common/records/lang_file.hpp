// The user's chosen interface language, kept in lang.json.
#pragma once

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"

#include <string>

namespace norvel::common {

struct LangFile {
  std::string locale;
};

Result<void> read_value(JsonNode const& node, LangFile& out);
void to_json(OrderedJson& j, LangFile const& v);

}  // namespace norvel::common
