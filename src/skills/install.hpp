// Installing one skill from a download address, reported only through "skill:install-progress".
#pragma once

#include "common/json_writer.hpp"
#include "skills/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace norvel::skills {

inline constexpr char const* kInstallProgressEvent = "skill:install-progress";

struct SkillInstallProgress {
  std::string task_id;
  std::string name;  // empty until the skill's name is known
  std::string step;  // "downloading", "extracting", "done" or "error"
  std::string message;
  std::optional<std::uint64_t> pct;  // only while downloading
  bool done = false;
  bool error = false;
};

void to_json(common::OrderedJson& j, SkillInstallProgress const& v);

void emit_skill_install_progress(SkillsHost& host, std::string const& task_id, std::string const& name,
                                 std::string const& step, std::string const& message,
                                 std::optional<std::uint64_t> pct, bool done, bool error);

// Downloads the archive, names the skill from it, replaces the skill's folder with the
// archive's content and publishes the new set of skills. Every outcome, each failure included,
// is an event; the last event of an install is the only one with `done` true. Installs of one
// name do not overlap: the later one ends with an error. `host` is shared with the downloader's
// progress callback.
// The whole tree it delivers is noted beside the folder (delivered_tree.hpp). With
// `only_as_delivered` (the automatic updates) an installed folder that differs from every tree
// delivered into it, checked again right before it would be replaced, is left as it is and the
// install ends with an error event that says so.
// What an install the user agreed to from a link requires of its package.
struct LinkedInstall {
  // The user was shown the host: a redirect to another origin ends the download.
  bool same_origin_redirects_only = false;
  // Given the skill's name from the archive before the install is admitted and anything is
  // written; a text ends the install as its failure.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string const& name)> approve;
};

boost::asio::awaitable<void> install_skill_from_url(std::shared_ptr<SkillsHost> host, std::string task_id,
                                                    std::string url, bool only_as_delivered = false,
                                                    LinkedInstall linked = {});

// "{} 已在本地修改，自动更新已跳过，可在 Skills 窗口手动更新" with the skill's name.
std::string edited_skill_skipped_text(std::string const& name);

// Before anything else of the skills runs: puts back or removes what an earlier run left in the
// skills folder when it ended half-way (unfinished installs, an old version on its way out,
// downloads). Logs what it could not remove.
void sweep_skill_leftovers();

}  // namespace norvel::skills
