// The bodies of the page commands that are built, attached to their rows by name.
#include "common/channel.hpp"
#include "common/i18n.hpp"
#include "shell/build_identity.hpp"
#include "shell/command_table.hpp"

#include <map>

namespace norvel::shell {

void attach_bodies(std::vector<CommandSpec>& table) {
  std::map<std::string_view, SyncBody> sync_bodies = {
      {"get_channel_marker", [](CallArgs const&) { return Outcome::success(common::get_channel_marker()); }},
      {"update_channel_marker",
       [](CallArgs const& args) {
         auto merged = common::update_channel_marker(args.get<nlohmann::json>(0));
         return merged ? Outcome::success(*merged) : Outcome::text_error(merged.error().message);
       }},
      {"log_channel_frontend_event",
       [](CallArgs const& args) {
         common::log_channel_frontend_event(args.get<std::string>(0), args.get<std::optional<std::string>>(1));
         return Outcome::success();
       }},
      {"set_locale_cmd",
       [](CallArgs const& args) {
         auto saved = common::set_locale_cmd(args.get<std::string>(0));
         return saved ? Outcome::success() : Outcome::text_error(saved.error().message);
       }},
      {"get_initial_locale_cmd", [](CallArgs const&) { return Outcome::success(common::get_initial_locale_cmd()); }},
      {"exit_app",
       [](CallArgs const& args) {
         args.get<AppHandle>(0).exit(0);
         return Outcome::success();
       }},
      {"get_deep_link_scheme", [](CallArgs const&) { return Outcome::success(build::deep_link_scheme); }},
      {"get_region_code", [](CallArgs const&) { return Outcome::success(build::region_code); }},
  };
  for (auto& spec : table) {
    if (auto it = sync_bodies.find(spec.name); it != sync_bodies.end()) spec.sync_body = it->second;
  }
}

}  // namespace norvel::shell
