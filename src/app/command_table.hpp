// The page commands of the whole program: the shell's table with the bodies of the subsystems
// wired into this build.
#pragma once

#include "shell/command_table.hpp"

#include <map>
#include <string_view>
#include <vector>

namespace norvel::app {

struct Bodies {
  std::map<std::string_view, shell::SyncBody> sync;
  std::map<std::string_view, shell::AsyncBody> async;
};

// Each subsystem's bodies, by command name.
void add_cloud_bodies(Bodies& bodies);
void add_skills_bodies(Bodies& bodies);
void add_plugin_bodies(Bodies& bodies);
void add_sandbox_bodies(Bodies& bodies);
void add_deep_link_bodies(Bodies& bodies);
void add_updater_bodies(Bodies& bodies);
void add_mcp_bodies(Bodies& bodies);
void add_runtime_setup_bodies(Bodies& bodies);

// Every row of the shell's table; a row whose subsystem is wired here runs that subsystem's body.
// Throws std::logic_error when a body names no row or a row of the other mode, which is a
// mistake in this folder, not a condition of the run.
std::vector<shell::CommandSpec> command_table();

}  // namespace norvel::app
