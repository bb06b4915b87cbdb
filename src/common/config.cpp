/*
 * Locates the client's configuration folder and loads and saves app_config.json in it. Loading
 * lays the built-in defaults under the stored file field by field, so one missing value does not
 * discard the other. Saving makes the folder private first and then hands the text to
 * replace_store_file, which swaps the file in whole.
 */
#include "common/config.hpp"

#include "common/fs_utils.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/own_folder.hpp"

#include <cerrno>

namespace norvel::common {

namespace fs = std::filesystem;

std::optional<fs::path> config_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "norvel_desktop_cn";
}

std::optional<fs::path> app_config_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "app_config.json";
}

Result<void> check_config_dir_is_own() {
  auto dir = config_dir();
  if (!dir) return ok();
  return platform::check_own_folder(*dir);
}

namespace {

AppConfig read_stored_config() {
  auto path = app_config_path();
  if (!path) return {};
  auto text = read_utf8_file(*path);
  if (!text) return {};
  auto parsed = read_json_text<AppConfig>(*text);
  if (!parsed) return {};
  // A blank value becomes an absent one here, so load_app_config has a single case to fill: a
  // stored api_base_url of spaces ends up as the default.
  for (auto* field : {&parsed->nats_url, &parsed->api_base_url}) {
    if (*field && is_blank(**field)) field->reset();
  }
  return *parsed;
}

}  // namespace

AppConfig load_app_config() {
  AppConfig config = read_stored_config();
  if (!config.api_base_url) config.api_base_url = std::string(settings::default_api_base_url);
  if (!config.nats_url) config.nats_url = std::string(settings::default_nats_url);
  return config;
}

Result<void> save_app_config(AppConfig const& config) {
  auto dir = config_dir();
  if (!dir) return fail_os("Cannot determine config dir", ENOENT);
  if (auto made = create_private_dirs(*dir); !made) return made.error();
  auto path = app_config_path();
  if (!path) return fail_os("Cannot determine config file path", ENOENT);
  // The check is applied to the file already there, not to the new text.
  return replace_store_file(*path, to_pretty_text(OrderedJson(config)), check_json_text<AppConfig>);
}

}  // namespace norvel::common
