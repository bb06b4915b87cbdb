/*
 * Joins the shell's command rows with the bodies that the subsystems supply. The add functions
 * fill two maps, one per mode, and each map is then matched by name against a local copy of the
 * shell's table. Rows that no body names pass through unchanged.
 */
#include "app/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

namespace norvel::app {
namespace {

template <class Body>
void attach(std::vector<shell::CommandSpec>& table, std::map<std::string_view, Body> const& bodies,
            shell::Mode mode) {
  for (auto const& [name, body] : bodies) {
    shell::CommandSpec* row = nullptr;
    // The scan doesn't stop at a match, so of two rows with the same name the last would take the
    // body.
    for (auto& spec : table) {
      if (spec.name == name) row = &spec;
    }
    if (row == nullptr || row->mode != mode) {
      throw std::logic_error(fmt::format("no {} command row named {}", mode == shell::Mode::Sync ? "sync" : "async",
                                         name));
    }
    if constexpr (std::is_same_v<Body, shell::SyncBody>) {
      row->sync_body = body;
    } else {
      row->async_body = body;
    }
  }
}

}  // namespace

std::vector<shell::CommandSpec> command_table() {
  Bodies bodies;
  add_cloud_bodies(bodies);
  add_skills_bodies(bodies);
  add_plugin_bodies(bodies);
  add_sandbox_bodies(bodies);
  add_deep_link_bodies(bodies);
  add_updater_bodies(bodies);
  add_mcp_bodies(bodies);
  add_runtime_setup_bodies(bodies);
  auto table = shell::command_table();
  attach(table, bodies.sync, shell::Mode::Sync);
  attach(table, bodies.async, shell::Mode::Async);
  return table;
}

}  // namespace norvel::app
