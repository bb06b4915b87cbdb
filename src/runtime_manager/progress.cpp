/*
 * Turns one installation progress record into a JSON object with seven keys, replacing whatever
 * the target held before.
 */
#include "runtime_manager/progress.hpp"

namespace norvel::runtimes {

void to_json(common::OrderedJson& j, RuntimeInstallProgress const& p) {
  j = common::OrderedJson::object();
  j["name"] = p.name;
  j["display_name"] = p.display_name;
  j["stage"] = p.stage;
  j["percent"] = p.percent;
  j["error"] = common::optional_json(p.error);
  j["current"] = p.current;
  j["total"] = p.total;
}

}  // namespace norvel::runtimes
