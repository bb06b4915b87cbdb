#include "updater/program_swap.hpp"

#include "common/fs_utils.hpp"
#include "platform/placement_folder.hpp"
#include "updater/package_install.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <random>

namespace norvel::updater {
namespace fs = std::filesystem;
namespace {

// Inside the incoming folder from before the first move until the swap is done: after a crash,
// the folder in the live place that holds it tells whether the exchange had happened.
constexpr char const* mark_name = ".update-swap";

struct Journal {
  std::string id;
  ProgramSwap swap;
};

std::string fresh_id() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

bool entry_present(fs::path const& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string mark_in(fs::path const& folder) {
  auto text = common::read_file_bytes(folder / mark_name);
  return text ? *text : std::string();
}

void remove_tree_quietly(fs::path const& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) spdlog::warn("[Updater] could not remove {}: {}", p.string(), ec.message());
}

// A path inside a folder: relative, no "." or ".." components.
bool plain_relative(std::string const& text) {
  fs::path const p(text);
  if (text.empty() || p.is_absolute()) return false;
  for (auto const& part : p) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

Result<void> save(Journal const& j) {
  nlohmann::ordered_json out;
  out["id"] = j.id;
  out["program"] = j.swap.program.string();
  out["incoming"] = j.swap.incoming.string();
  out["outgoing"] = j.swap.outgoing.string();
  out["incoming_disposable"] = j.swap.incoming_disposable;
  out["discards"] = j.swap.discards;
  out["moves"] = j.swap.moves;
  return common::write_file_atomic(swap_journal_of(j.swap.program), out.dump(2));
}

// A sibling named after the program folder ("<folder>.previous"): the only folders a swap moves.
bool own_sibling(fs::path const& program, fs::path const& other) {
  return other.parent_path() == program.parent_path() &&
         other.filename().string().rfind(program.filename().string() + ".", 0) == 0;
}

Result<Journal> load(fs::path const& file, fs::path const& program_dir) {
  auto text = common::read_file_bytes(file);
  if (!text) return fail("the update journal {} cannot be read: {}", file.string(), text.error().message);
  auto in = nlohmann::json::parse(*text, nullptr, false);
  Journal j;
  try {
    j.id = in.at("id").get<std::string>();
    j.swap.program = in.at("program").get<std::string>();
    j.swap.incoming = in.at("incoming").get<std::string>();
    j.swap.outgoing = in.at("outgoing").get<std::string>();
    j.swap.incoming_disposable = in.at("incoming_disposable").get<bool>();
    j.swap.discards = in.at("discards").get<std::vector<std::string>>();
    j.swap.moves = in.at("moves").get<std::vector<std::string>>();
  } catch (std::exception const& e) {
    return fail("the update journal {} is not valid: {}", file.string(), e.what());
  }
  // Whoever can write beside the program folder must not steer a recovery anywhere else.
  bool sound = !j.id.empty() && j.swap.program.lexically_normal() == program_dir &&
               own_sibling(program_dir, j.swap.incoming) &&
               (j.swap.outgoing.empty() || own_sibling(program_dir, j.swap.outgoing));
  for (auto const& list : {j.swap.discards, j.swap.moves})
    for (auto const& entry : list) sound = sound && plain_relative(entry);
  if (!sound) return fail("the update journal {} names paths it may not", file.string());
  return j;
}

// Puts back what had moved; the incoming folder goes when it was a staging folder and nothing of
// the live folder is left in it.
Result<void> undo(Journal const& j) {
  auto const& s = j.swap;
  std::vector<std::string> stuck;
  for (auto it = s.moves.rbegin(); it != s.moves.rend(); ++it) {
    auto const from = s.incoming / *it;
    auto const to = s.program / *it;
    // Still in the live folder: never moved (what the incoming folder holds there is its own).
    if (!entry_present(from) || entry_present(to)) continue;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (ec) {
      spdlog::error("[Updater] `{}` could not be moved back from {}: {}", *it, s.incoming.string(), ec.message());
      stuck.push_back(*it);
    }
  }
  if (!stuck.empty()) {
    return fail("{} still holds entries of the program folder ({}); it is kept", s.incoming.string(),
                fmt::join(stuck, ", "));
  }
  std::error_code ec;
  fs::remove(s.incoming / mark_name, ec);
  if (s.incoming_disposable) remove_tree_quietly(s.incoming);
  fs::remove(swap_journal_of(s.program), ec);
  return ok();
}

// After the exchange: the old content leaves the incoming place, the mark and the journal go.
Result<void> finish(Journal const& j, SwapStep const& step) {
  auto const& s = j.swap;
  auto failed = [&](char const* name) { return step ? step(name) : std::error_code(); };
  std::error_code ec;
  if (entry_present(s.incoming)) {
    if ((ec = failed("outgoing"))) return fail("the replaced folder cannot be moved aside: {}", ec.message());
    if (s.outgoing.empty()) {
      fs::remove_all(s.incoming, ec);
      if (ec) return fail("the replaced folder {} cannot be removed: {}", s.incoming.string(), ec.message());
    } else {
      fs::remove_all(s.outgoing, ec);
      if (!ec) fs::rename(s.incoming, s.outgoing, ec);
      if (ec) return fail("the replaced folder cannot become {}: {}", s.outgoing.string(), ec.message());
    }
  }
  if ((ec = failed("unmark"))) return fail("the swap's mark cannot be removed: {}", ec.message());
  fs::remove(s.program / mark_name, ec);
  if (ec) return fail("the swap's mark cannot be removed: {}", ec.message());
  if ((ec = failed("done"))) return fail("the update journal cannot be removed: {}", ec.message());
  fs::remove(swap_journal_of(s.program), ec);
  if (ec) return fail("the update journal cannot be removed: {}", ec.message());
  return ok();
}

}  // namespace

fs::path swap_journal_of(fs::path const& program_dir) { return sibling_of(program_dir, ".update-journal.json"); }

Result<void> run_swap(ProgramSwap const& swap, SwapStep const& step) {
  auto failed = [&](char const* name) { return step ? step(name) : std::error_code(); };
  Journal j{fresh_id(), swap};
  j.swap.program = swap.program.lexically_normal();
  auto const& s = j.swap;

  if (auto ec = failed("journal")) return fail("the update journal cannot be written: {}", ec.message());
  if (auto saved = save(j); !saved) return saved;
  // Whatever fails before the exchange is undone; the error is the failure's.
  auto abandon = [&](std::string why) -> Result<void> {
    if (auto undone = undo(j); !undone) {
      spdlog::error("[Updater] {}", undone.error().message);
      return fail("{} (and undoing it failed: {})", why, undone.error().message);
    }
    return fail(std::move(why));
  };

  if (auto ec = failed("mark")) return abandon(fmt::format("the swap cannot be marked: {}", ec.message()));
  if (auto marked = common::write_file_atomic(s.incoming / mark_name, j.id); !marked)
    return abandon(fmt::format("the swap cannot be marked: {}", marked.error().message));
  for (auto const& entry : s.discards) {
    std::error_code ec = failed("discard");
    if (!ec) fs::remove_all(s.incoming / entry, ec);
    if (ec) return abandon(fmt::format("`{}` of the new folder cannot be removed: {}", entry, ec.message()));
  }
  for (auto const& entry : s.moves) {
    if (!entry_present(s.program / entry)) continue;
    std::error_code ec = failed("move");
    if (!ec) fs::create_directories((s.incoming / entry).parent_path(), ec);
    if (!ec) fs::rename(s.program / entry, s.incoming / entry, ec);
    if (ec) return abandon(fmt::format("`{}` of the program folder cannot be kept: {}", entry, ec.message()));
  }
  if (auto ec = failed("exchange")) return abandon(fmt::format("the folders cannot change places: {}", ec.message()));
  if (auto exchanged = platform::exchange_entries(s.incoming, s.program); !exchanged)
    return abandon(fmt::format("the folders cannot change places: {}", exchanged.error().message));
  // Done from here on: a failing clean-up is finished by the next recovery.
  if (auto finished = finish(j, step); !finished)
    spdlog::warn("[Updater] the swap of {} is done, its clean-up is left for later: {}", s.program.string(),
                 finished.error().message);
  return ok();
}

Result<void> recover_swap(fs::path const& program_dir) {
  auto const program = program_dir.lexically_normal();
  auto const file = swap_journal_of(program);
  if (!entry_present(file)) return ok();
  auto j = load(file, program);
  if (!j) return j.error();
  auto const& s = j->swap;
  if (mark_in(s.program) == j->id) {
    spdlog::warn("[Updater] finishing the interrupted swap of {}", s.program.string());
    return finish(*j, {});
  }
  if (mark_in(s.incoming) == j->id) {
    spdlog::warn("[Updater] undoing the interrupted swap of {}", s.program.string());
    return undo(*j);
  }
  // Journal written, nothing marked or moved yet; or everything done but the journal's removal.
  std::error_code ec;
  if (s.incoming_disposable) remove_tree_quietly(s.incoming);
  fs::remove(file, ec);
  if (ec) return fail("the update journal {} cannot be removed: {}", file.string(), ec.message());
  return ok();
}

}  // namespace norvel::updater
