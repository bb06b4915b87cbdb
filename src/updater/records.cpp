/*
 * Turns the updater's check result, download status, snapshot and download events into ordered
 * JSON objects for the pages. The result, status and event overloads write the naming key first
 * and then only the fields that variant uses. The snapshot overload nests the output of the first
 * two.
 */
#include "updater/records.hpp"

namespace norvel::updater {

char const* kind_name(UpdateCheckResult::Kind kind) {
  switch (kind) {
    case UpdateCheckResult::Kind::none:
      return "none";
    case UpdateCheckResult::Kind::skippable:
      return "skippable";
    case UpdateCheckResult::Kind::forced:
      return "forced";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // that warns about unhandled enumerators can point at a newly added kind.
  return "none";
}

common::OrderedJson to_json(UpdateCheckResult const& result) {
  common::OrderedJson out = common::OrderedJson::object();
  out["kind"] = kind_name(result.kind);
  // Without an update the object is just {"kind":"none"}, whatever the version fields hold.
  if (result.kind == UpdateCheckResult::Kind::none) return out;
  out["version"] = result.version;
  out["current_version"] = result.current_version;
  out["notes"] = result.notes;
  return out;
}

common::OrderedJson to_json(UpdaterStatus const& status) {
  common::OrderedJson out = common::OrderedJson::object();
  switch (status.kind) {
    case UpdaterStatus::Kind::idle:
      out["kind"] = "idle";
      break;
    case UpdaterStatus::Kind::downloading:
      out["kind"] = "downloading";
      out["downloaded"] = status.downloaded;
      // The length may be unknown, so the optional goes through optional_json instead of being
      // dereferenced; the key is written either way.
      out["total"] = common::optional_json(status.total);
      break;
    case UpdaterStatus::Kind::ready:
      out["kind"] = "ready";
      break;
    case UpdaterStatus::Kind::failed:
      out["kind"] = "failed";
      out["message"] = status.message;
      break;
  }
  return out;
}

common::OrderedJson to_json(UpdaterSnapshot const& snapshot) {
  common::OrderedJson out = common::OrderedJson::object();
  out["mode"] = to_json(snapshot.mode);
  out["download"] = to_json(snapshot.download);
  return out;
}

common::OrderedJson to_json(DownloadEvent const& event) {
  common::OrderedJson out = common::OrderedJson::object();
  switch (event.kind) {
    case DownloadEvent::Kind::started:
      out["event"] = "started";
      out["content_length"] = common::optional_json(event.content_length);
      break;
    case DownloadEvent::Kind::progress:
      out["event"] = "progress";
      out["downloaded"] = event.downloaded;
      out["total"] = common::optional_json(event.total);
      break;
    case DownloadEvent::Kind::finished:
      out["event"] = "finished";
      break;
  }
  return out;
}

}  // namespace norvel::updater
