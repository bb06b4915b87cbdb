/*
 * Fills each function of a Neighbours value, so a caller can call them without first testing for
 * an empty std::function; an absent subsystem answers through the normal return value, as an
 * error, an empty collection or a null pointer.
 */
#include "ht_integration/neighbours.hpp"

#include "common/config.hpp"

namespace norvel::terminal {

Neighbours default_neighbours() {
  Neighbours n;
  n.config_dir = [] { return common::config_dir(); };
  // Loaded again at each call, so nothing read from the configuration is held in the returned
  // value.
  n.api_base_url = [] { return common::load_app_config().api_base_url; };
  n.runtimes_dir = []() -> Result<std::filesystem::path> {
    return fail("runtime manager is not available in this build");
  };
  n.uv_python_dir = []() -> Result<std::filesystem::path> {
    return fail("runtime manager is not available in this build");
  };
  n.runtime_path_entries = [] { return std::vector<std::filesystem::path>{}; };
  n.load_skills_env = [] { return std::map<std::string, std::string>{}; };
  n.active_nats_client = [] { return std::shared_ptr<StreamPublisher>{}; };
  n.spawn_in_appcontainer = [](SandboxSpawnRequest, std::string) -> Result<SandboxChild> {
    return fail("sandboxed sessions are not implemented in this build");
  };
  return n;
}

}  // namespace norvel::terminal
