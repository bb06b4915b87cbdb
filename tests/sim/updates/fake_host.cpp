/*
 * Stands in for the desktop shell by keeping a map from window label to current page and a journal
 * of requests as text, all under one mutex. Window requests build their entry and hand it to
 * record(), which journals it, wakes waiting tests and answers a scripted error if one matches.
 * The window map changes only after record() has accepted the request, so a refused request leaves
 * the windows as they were. Tests set up windows and failures first, then read or wait on the
 * journal.
 */
#include "sim/updates/fake_host.hpp"

#include "common/json_writer.hpp"

#include <algorithm>

namespace norvel::test {

bool FakeUpdaterHost::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// The caller must already hold the mutex, which is not recursive. The failure is looked up before
// the entry is moved into the journal, since the text is gone afterwards. A request scripted to
// fail is still journaled, and the match is on the whole entry, so a failing "create" must be
// registered with its url as well as its label.
Result<void> FakeUpdaterHost::record(std::string entry) {
  auto failure = failures_.find(entry);
  journal_.push_back(std::move(entry));
  changed_.notify_all();
  if (failure != failures_.end()) return fail(failure->second);
  return ok();
}

// Builds entries such as "show main". An unknown label fails before record(), so that request
// leaves no trace in the journal.
Result<void> FakeUpdaterHost::op(std::string const& name, std::string_view label) {
  std::lock_guard lock(mutex_);
  if (windows_.find(label) == windows_.end()) return fail("no window `{}`", label);
  return record(name + " " + std::string(label));
}

Result<void> FakeUpdaterHost::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window `{}`", label);
  auto answer = record("close " + std::string(label));
  // A scripted failure keeps the window in the map, so has_window() still finds it after a refused
  // close.
  if (answer) windows_.erase(it);
  return answer;
}

Result<void> FakeUpdaterHost::eval_in_window(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window `{}`", label);
  auto answer = record("eval " + std::string(label) + " " + std::string(script));
  // The pages only ever run the re-aiming script here; follow it so the window's page is known.
  constexpr std::string_view prefix = "window.location.href = '";
  // The prefix is 24 characters long, so for a 27-character script that sets '/a' the substring
  // starts at 24 and takes 27 - 24 - 1 = 2 characters, "/a". The last character is dropped as the
  // closing quote, so the script must end there. The size check keeps that subtraction from
  // wrapping below zero.
  if (answer && script.substr(0, prefix.size()) == prefix && script.size() > prefix.size()) {
    it->second = std::string(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  }
  return answer;
}

Result<void> FakeUpdaterHost::create_window(updater::UpdaterWindowSpec const& spec) {
  std::lock_guard lock(mutex_);
  // Journaled before the duplicate check, so a second create for the same label appears in the
  // journal even though it fails and leaves the existing page and last_created_ alone.
  auto answer = record("create " + spec.label + " " + spec.url);
  if (!answer) return answer;
  if (windows_.count(spec.label) != 0) return fail("a window labelled `{}` already exists", spec.label);
  windows_[spec.label] = spec.url;
  last_created_ = spec;
  return ok();
}

Result<void> FakeUpdaterHost::emit_to(std::string_view label, std::string_view event,
                                      common::OrderedJson const& payload) {
  std::lock_guard lock(mutex_);
  return record("emit " + std::string(label) + " " + std::string(event) + " " + common::to_compact_text(payload));
}

void FakeUpdaterHost::restart_app() {
  std::lock_guard lock(mutex_);
  // Counted whatever record() answers, as this call has no way to report a scripted failure.
  ++restarts_;
  (void)record("restart");
}

std::shared_ptr<updater::StashedUpdate> FakeUpdaterHost::stashed_update() {
  std::lock_guard lock(mutex_);
  return stash_;
}

bool FakeUpdaterHost::manage_stashed_update(std::shared_ptr<updater::StashedUpdate> holder) {
  std::lock_guard lock(mutex_);
  // Only the first holder is kept; a later one is turned down and the stash stays unchanged.
  // Neither outcome is journaled.
  if (refuse_management_ || stash_) return false;
  stash_ = std::move(holder);
  return true;
}

void FakeUpdaterHost::add_window(std::string label, std::string url) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = std::move(url);
}

void FakeUpdaterHost::fail_on(std::string request, std::string error) {
  std::lock_guard lock(mutex_);
  // The failure stays in force for each later request with this text, and a second call for the
  // same text replaces the error.
  failures_[std::move(request)] = std::move(error);
}

void FakeUpdaterHost::refuse_management() {
  std::lock_guard lock(mutex_);
  refuse_management_ = true;
}

std::vector<std::string> FakeUpdaterHost::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeUpdaterHost::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

std::optional<std::string> FakeUpdaterHost::window_url(std::string const& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<updater::UpdaterWindowSpec> FakeUpdaterHost::last_created() const {
  std::lock_guard lock(mutex_);
  return last_created_;
}

int FakeUpdaterHost::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool FakeUpdaterHost::wait_for_entry(std::string const& entry, std::chrono::milliseconds limit) const {
  // The wait releases the mutex while it sleeps, which lets record() add entries. The condition is
  // tested before sleeping too, so an entry already in the journal returns true at once, and one
  // removed by clear_journal() no longer counts.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return std::find(journal_.begin(), journal_.end(), entry) != journal_.end(); });
}

bool FakeUpdaterHost::wait_for_prefix(std::string const& prefix, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Searching backwards from position 0 can match only at the start of the entry, so "emit
    // updater" does not match an entry that merely contains it.
    return std::any_of(journal_.begin(), journal_.end(), [&](std::string const& e) { return e.rfind(prefix, 0) == 0; });
  });
}

}  // namespace norvel::test
