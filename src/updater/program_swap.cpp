/*
 * Exchanges the program folder with a prepared one and keeps a journal from which an interrupted
 * run can be finished or undone. run_swap checks the request, saves the journal, clears the
 * discards, moves the live entries into the incoming folder and exchanges the two folders; finish
 * then disposes of the old one. Up to the exchange a failure leads to undo, after it to finish,
 * and recover_swap chooses between the same two. File identities decide which folder is which,
 * since the exchange swaps what the paths mean. The journal is written before the first change and
 * removed last.
 */
#include "updater/program_swap.hpp"

#include "common/fs_utils.hpp"
#include "platform/leftover_folders.hpp"
#include "platform/name_walk.hpp"
#include "platform/placement_folder.hpp"
#include "platform/process_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <optional>
#include <random>

namespace norvel::updater {
namespace fs = std::filesystem;
using platform::FileIdentity;
namespace {

struct Move {
  std::string entry;
  FileIdentity id;
};

// What the journal holds: the swap and the identities it met when it began.
struct Journal {
  std::string id;
  ProgramSwap swap;
  // Identities stay with the folders when their names are exchanged, so comparing them with what
  // the paths hold now tells whether the exchange took place.
  FileIdentity program_id;
  FileIdentity incoming_id;
  std::vector<Move> moves;  // the live entries the swap moves, each as it was when recorded
};

std::string fresh_id() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// Nothing there and a failed look both give nullopt; callers then leave the entry where it is.
std::optional<FileIdentity> identity_of(fs::path const& p) {
  auto look = platform::look_at_name(p);
  if (!look || !*look) return std::nullopt;
  return (*look)->identity;
}

// Leans the other way from identity_of: a failed look counts as present, so undo does not rename
// onto the name and recover_swap does not pass over a journal.
bool entry_present(fs::path const& p) {
  auto look = platform::look_at_name(p);
  return !look || look->has_value();
}

void remove_tree_quietly(fs::path const& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) spdlog::warn("[Updater] could not remove {}: {}", p.string(), ec.message());
}

// A path inside a folder: relative, no "." or ".." components.
bool plain_relative(std::string const& text) {
  // `skills/x` passes; an empty text, `/x`, `../x` and `skills/` (whose last part is empty) do
  // not.
  fs::path const p(text);
  if (text.empty() || p.is_absolute()) return false;
  for (auto const& part : p) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// A folder of the private folder itself, named by one plain name.
bool in_records(UpdatePlaces const& places, fs::path const& p) {
  // Compares the paths as written, without a look at the disk: a folder deeper down, the private
  // folder itself or a trailing slash fails.
  return !places.records.empty() && p.parent_path() == places.records && p.has_filename() &&
         p.filename() != "." && p.filename() != "..";
}

Result<void> save(Journal const& j) {
  nlohmann::ordered_json out;
  out["id"] = j.id;
  out["program"] = j.swap.places.program.string();
  out["program_id"] = identity_json(j.program_id);
  out["incoming"] = j.swap.incoming.string();
  out["incoming_id"] = identity_json(j.incoming_id);
  out["outgoing"] = j.swap.outgoing.string();
  out["incoming_disposable"] = j.swap.incoming_disposable;
  out["discards"] = j.swap.discards;
  auto moves = nlohmann::ordered_json::array();
  for (auto const& m : j.moves) moves.push_back({{"entry", m.entry}, {"id", identity_json(m.id)}});
  out["moves"] = std::move(moves);
  return common::write_file_atomic(j.swap.places.journal(), out.dump(2));
}

Result<Journal> load(UpdatePlaces const& places) {
  auto const file = places.journal();
  auto text = common::read_file_bytes(file);
  if (!text) return fail("the update journal {} cannot be read: {}", file.string(), text.error().message);
  // Parsing without exceptions yields a discarded value for bad text; the first `at` on it throws,
  // so broken text and missing fields both end in the catch below.
  auto in = nlohmann::json::parse(*text, nullptr, false);
  Journal j;
  j.swap.places = places;
  try {
    j.id = in.at("id").get<std::string>();
    fs::path const program = in.at("program").get<std::string>();
    if (program != places.program) return fail("the update journal {} is another program folder's", file.string());
    j.program_id = identity_from_json(in.at("program_id"));
    j.swap.incoming = in.at("incoming").get<std::string>();
    j.incoming_id = identity_from_json(in.at("incoming_id"));
    j.swap.outgoing = in.at("outgoing").get<std::string>();
    j.swap.incoming_disposable = in.at("incoming_disposable").get<bool>();
    j.swap.discards = in.at("discards").get<std::vector<std::string>>();
    for (auto const& m : in.at("moves")) {
      j.moves.push_back({m.at("entry").get<std::string>(), identity_from_json(m.at("id"))});
      j.swap.moves.push_back(j.moves.back().entry);
    }
  } catch (std::exception const& e) {
    return fail("the update journal {} is not valid: {}", file.string(), e.what());
  }
  // The paths come from disk and are later given to remove_all and rename, so they must meet
  // run_swap's rules again. Equal identities are refused because recover_swap could not tell the
  // state before the exchange from the one after.
  bool sound = !j.id.empty() && j.program_id != j.incoming_id && in_records(places, j.swap.incoming) &&
               (j.swap.outgoing.empty() || in_records(places, j.swap.outgoing));
  for (auto const& list : {j.swap.discards, j.swap.moves})
    for (auto const& entry : list) sound = sound && plain_relative(entry);
  if (!sound) return fail("the update journal {} names paths it may not", file.string());
  return j;
}

// The private folder holds only the updater's own files: any write_file_atomic sibling whose
// writer died before its rename is a leftover (a journal's or a record's).
void remove_write_leftovers(UpdatePlaces const& places) {
  // A file whose writer still runs is left, since that write may yet be renamed into place.
  auto swept = platform::remove_leftover_files(places.records, [](std::string_view name) {
    auto const writer = common::atomic_write_writer(name);
    return writer && !platform::process_exists(*writer);
  });
  if (!swept) spdlog::warn("[Updater] unfinished writes in {} stay: {}", places.records.string(), swept.error().message);
}

Result<void> remove_journal(UpdatePlaces const& places) {
  std::error_code ec;
  fs::remove(places.journal(), ec);
  if (ec) return fail("the update journal {} cannot be removed: {}", places.journal().string(), ec.message());
  return ok();
}

// Puts back what had moved: only an entry that is the one the journal recorded goes back, and only
// into a free name. The incoming folder goes when it was a staging folder and nothing of the live
// folder is left in it.
Result<void> undo(Journal const& j) {
  auto const& s = j.swap;
  std::vector<std::string> stuck;
  // Last moved goes back first. Each entry is judged by what lies on disk, so undo needs no record
  // of how far the moves got and can run again after a partial attempt.
  for (auto it = j.moves.rbegin(); it != j.moves.rend(); ++it) {
    auto const from = s.incoming / it->entry;
    auto const to = s.places.program / it->entry;
    auto const there = identity_of(from);
    // Not moved yet, or what lies there is the package's own: nothing of the live folder.
    if (!there || *there != it->id) continue;
    std::error_code ec;
    // Checked because rename would replace an existing file without notice.
    if (entry_present(to)) {
      ec = std::make_error_code(std::errc::file_exists);
    } else {
      fs::create_directories(to.parent_path(), ec);
      if (!ec) fs::rename(from, to, ec);
    }
    if (ec) {
      spdlog::error("[Updater] `{}` could not be moved back from {}: {}", it->entry, s.incoming.string(), ec.message());
      stuck.push_back(it->entry);
    }
  }
  // Returning here keeps the journal and the incoming folder, so the next recover_swap can try the
  // rest again.
  if (!stuck.empty()) {
    return fail("{} still holds entries of the program folder ({}); it is kept", s.incoming.string(),
                fmt::join(stuck, ", "));
  }
  // The identity test keeps a different folder now under that name from being deleted. The journal
  // goes last: a crash between the two leaves a journal without an incoming folder, which
  // recover_swap clears.
  if (s.incoming_disposable && folder_identity(s.incoming) == j.incoming_id) remove_tree_quietly(s.incoming);
  return remove_journal(s.places);
}

// After the exchange: the old content leaves the incoming place, then the journal goes.
Result<void> finish(Journal const& j, SwapStep const& step) {
  auto const& s = j.swap;
  auto failed = [&](char const* name) { return step ? step(name) : std::error_code(); };
  std::error_code ec;
  // After the exchange the old program folder lies at the incoming path. If an earlier run already
  // moved or removed it, nothing is there and the journal alone is left to remove, which makes
  // finish repeatable.
  auto const replaced = folder_identity(s.incoming);
  if (replaced && *replaced == j.program_id) {
    if ((ec = failed("outgoing"))) return fail("the replaced folder cannot be moved aside: {}", ec.message());
    if (s.outgoing.empty()) {
      fs::remove_all(s.incoming, ec);
      if (ec) return fail("the replaced folder {} cannot be removed: {}", s.incoming.string(), ec.message());
    } else {
      // rename cannot replace a folder that has content, so the older kept version goes first. A
      // crash between the two calls leaves the replaced folder at the incoming path, where the
      // next finish finds it.
      fs::remove_all(s.outgoing, ec);
      if (!ec) fs::rename(s.incoming, s.outgoing, ec);
      if (ec) return fail("the replaced folder cannot become {}: {}", s.outgoing.string(), ec.message());
    }
  } else if (entry_present(s.incoming)) {
    spdlog::warn("[Updater] {} is not the folder the swap replaced; it is left alone", s.incoming.string());
  }
  if ((ec = failed("done"))) return fail("the update journal cannot be removed: {}", ec.message());
  return remove_journal(s.places);
}

}  // namespace

Result<void> run_swap(ProgramSwap const& swap, SwapStep const& step) {
  // `step` is asked before a stage, by name; an error it returns is handled as that stage's own
  // failure. An empty `step` lets each stage go ahead.
  auto failed = [&](char const* name) { return step ? step(name) : std::error_code(); };
  Journal j{fresh_id(), swap, {}, {}, {}};
  auto const& s = j.swap;
  if (!in_records(s.places, s.incoming) || (!s.outgoing.empty() && !in_records(s.places, s.outgoing)))
    return fail("the swap's folders must lie in the updater's folder {}", s.places.records.string());
  for (auto const& list : {s.discards, s.moves})
    for (auto const& entry : list)
      if (!plain_relative(entry)) return fail("the swap names `{}`, which is not inside the folders", entry);
  auto program_id = folder_identity(s.places.program);
  auto incoming_id = folder_identity(s.incoming);
  if (!program_id) return fail("the program folder {} is not a folder", s.places.program.string());
  if (!incoming_id) return fail("{} is not a folder", s.incoming.string());
  if (program_id->device != incoming_id->device)
    return fail("the program folder {} and the updater's folder {} are on different file systems",
                s.places.program.string(), s.places.records.string());
  j.program_id = *program_id;
  j.incoming_id = *incoming_id;
  // A name no longer in the live folder is dropped here without an error: a rollback may list
  // entries the user has since deleted.
  for (auto const& entry : s.moves)
    if (auto id = identity_of(s.places.program / entry)) j.moves.push_back({entry, *id});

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

  // Discards go before the moves because they free the names the moves take, such as the package's
  // `skills/b` ahead of the user's.
  for (auto const& entry : s.discards) {
    std::error_code ec = failed("discard");
    if (!ec) fs::remove_all(s.incoming / entry, ec);
    if (ec) return abandon(fmt::format("`{}` of the new folder cannot be removed: {}", entry, ec.message()));
  }
  for (auto const& move : j.moves) {
    std::error_code ec = failed("move");
    // Moved is only what the journal recorded: a name that now means another entry stays.
    if (!ec && identity_of(s.places.program / move.entry) != move.id)
      ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    if (!ec) fs::create_directories((s.incoming / move.entry).parent_path(), ec);
    if (!ec) fs::rename(s.places.program / move.entry, s.incoming / move.entry, ec);
    if (ec) return abandon(fmt::format("`{}` of the program folder cannot be kept: {}", move.entry, ec.message()));
  }
  if (auto ec = failed("exchange")) return abandon(fmt::format("the folders cannot change places: {}", ec.message()));
  if (auto exchanged = platform::exchange_entries(s.incoming, s.places.program); !exchanged)
    return abandon(fmt::format("the folders cannot change places: {}", exchanged.error().message));
  // Done from here on: a failing clean-up is finished by the next recovery.
  if (auto finished = finish(j, step); !finished)
    spdlog::warn("[Updater] the swap of {} is done, its clean-up is left for later: {}", s.places.program.string(),
                 finished.error().message);
  // Success even with clean-up pending: the program path already holds the new folder, and a
  // journal left behind leads recover_swap to finish.
  return ok();
}

Result<void> recover_swap(UpdatePlaces const& places) {
  auto present = records_folder_present(places);
  if (!present) return present.error();
  if (!*present) return ok();
  remove_write_leftovers(places);
  if (!entry_present(places.journal())) return ok();
  auto j = load(places);
  if (!j) return j.error();
  auto const live = folder_identity(places.program);
  auto const incoming = folder_identity(j->swap.incoming);
  // The recorded incoming folder at the program path means the exchange happened, so the swap is
  // completed, not undone.
  if (live && *live == j->incoming_id) {
    spdlog::warn("[Updater] finishing the interrupted swap of {}", places.program.string());
    return finish(*j, {});
  }
  if (live && *live == j->program_id) {
    if (incoming && *incoming == j->incoming_id) {
      spdlog::warn("[Updater] undoing the interrupted swap of {}", places.program.string());
      return undo(*j);
    }
    if (!entry_present(j->swap.incoming)) {
      // Nothing moved can be anywhere but in the live folder.
      return remove_journal(places);
    }
  }
  return fail("the update journal {} names folders that are no longer the ones it recorded; nothing is moved",
              places.journal().string());
}

}  // namespace norvel::updater
