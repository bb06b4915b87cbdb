/*
 * Maps the one-member language record to and from JSON; reading requires the locale to be present.
 */
#include "common/records/lang_file.hpp"

namespace norvel::common {

Result<void> read_value(JsonNode const& node, LangFile& out) {
  return StructReader(node, "LangFile").required("locale", out.locale).read();
}

void to_json(OrderedJson& j, LangFile const& v) {
  j = OrderedJson::object();
  j["locale"] = v.locale;
}

}  // namespace norvel::common
