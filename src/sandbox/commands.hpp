// The sandbox's page commands as plain functions: a JSON answer, or the failure as the text the
// page receives.
#pragma once

#include "common/json_writer.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel::sandbox::commands {

using CommandReply = Result<common::OrderedJson>;

// Where the application's own folders are; the runtime manager's, the skills' and the
// configuration's answers unless replaced.
struct AppFolderSources {
  std::function<Result<std::filesystem::path>()> runtimes_dir;
  std::function<Result<std::filesystem::path>()> skills_dir;
  std::function<std::optional<std::filesystem::path>()> config_dir;
};
void set_app_folder_sources(AppFolderSources sources);

// The application folders that exist: runtimes, skills, configuration.
std::vector<std::filesystem::path> system_dirs();

CommandReply list_flow_aces();
CommandReply get_system_dirs();
CommandReply setup_flow_aces(std::string const& flow_id, std::vector<nlohmann::json> const& folders);
CommandReply list_system_aces();
CommandReply set_flow_sandbox(std::string const& flow_id, std::string const& work_dir);
CommandReply cleanup_flow_aces(std::string const& flow_id);
CommandReply list_workdir_aces();
CommandReply setup_system_aces(std::vector<std::string> const& dirs);
CommandReply setup_workdir_ace(std::string const& workdir);
CommandReply get_sandbox_status();
CommandReply remove_flow_sandbox(std::string const& flow_id);
CommandReply cleanup_all_system_aces();
CommandReply cleanup_all_workdir_aces();
CommandReply get_workdir_ace_progress(std::string const& workdir);
CommandReply cleanup_system_ace_manual(std::string const& dir_key);
CommandReply get_default_security_dirs();
CommandReply cleanup_workdir_ace_manual(std::string const& workdir);
CommandReply start_ace_progress_emitter();
CommandReply cancel_ace_task(std::string const& workdir);

}  // namespace norvel::sandbox::commands
