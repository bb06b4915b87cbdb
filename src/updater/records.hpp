// The updater's records as the pages receive them: check result, download status, snapshot, events.
#pragma once

#include "common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvel::updater {

// The outcome of the latest check.
struct UpdateCheckResult {
  enum class Kind { none, skippable, forced };
  Kind kind = Kind::none;
  std::string version;          // the offered version
  std::string current_version;  // the version that runs
  std::string notes;            // release notes, possibly empty

  static UpdateCheckResult none() { return {}; }
  friend bool operator==(UpdateCheckResult const&, UpdateCheckResult const&) = default;
};

// The status of the download.
struct UpdaterStatus {
  enum class Kind { idle, downloading, ready, failed };
  Kind kind = Kind::idle;
  std::uint64_t downloaded = 0;        // downloading
  std::optional<std::uint64_t> total;  // downloading
  std::string message;                 // failed

  static UpdaterStatus idle() { return {}; }
  static UpdaterStatus downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    return {Kind::downloading, downloaded, total, {}};
  }
  static UpdaterStatus ready() { return {Kind::ready, 0, std::nullopt, {}}; }
  static UpdaterStatus failed(std::string message) { return {Kind::failed, 0, std::nullopt, std::move(message)}; }
  friend bool operator==(UpdaterStatus const&, UpdaterStatus const&) = default;
};

struct UpdaterSnapshot {
  UpdateCheckResult mode;
  UpdaterStatus download;
  friend bool operator==(UpdaterSnapshot const&, UpdaterSnapshot const&) = default;
};

// One message on the page's download channel.
struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started
  std::uint64_t downloaded = 0;                 // progress
  std::optional<std::uint64_t> total;           // progress

  static DownloadEvent started(std::optional<std::uint64_t> length) { return {Kind::started, length, 0, std::nullopt}; }
  static DownloadEvent progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    return {Kind::progress, std::nullopt, downloaded, total};
  }
  static DownloadEvent finished() { return {Kind::finished, std::nullopt, 0, std::nullopt}; }
};

// Objects whose first key names the variant, then the variant's fields in declared order.
common::OrderedJson to_json(UpdateCheckResult const& result);
common::OrderedJson to_json(UpdaterStatus const& status);
common::OrderedJson to_json(UpdaterSnapshot const& snapshot);
common::OrderedJson to_json(DownloadEvent const& event);

char const* kind_name(UpdateCheckResult::Kind kind);

}  // namespace norvel::updater
