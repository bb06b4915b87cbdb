// Installing one skill from a download address, reported only through "skill:install-progress".
#pragma once

#include "common/json_writer.hpp"
#include "skills/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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
boost::asio::awaitable<void> install_skill_from_url(std::shared_ptr<SkillsHost> host, std::string task_id,
                                                    std::string url);

}  // namespace norvel::skills
