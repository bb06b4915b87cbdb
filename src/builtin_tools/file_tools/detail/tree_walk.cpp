/*
 * Walks a folder tree depth first without recursion, one step per call to next(). The constructor
 * queues the start folder in pending_, and classify() queues each subfolder there in the same way.
 * next() announces a queued folder, lists it through open_pending() on the following call, and
 * pushes its entries as a Frame whose index marks where to resume. visited_ holds link-free paths
 * for the whole walk, so two routes to one folder lead to a single visit.
 */
#include "builtin_tools/file_tools/detail/tree_walk.hpp"

#include "builtin_tools/text/unicode_text.hpp"
#include "common/result.hpp"

namespace norvel::tools::detail {
namespace fs = std::filesystem;

bool is_skipped_directory_name(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "target" || name == "node_modules";
}

TreeWalker::TreeWalker(fs::path const& start, FolderScope const& scope, ListingPrefetch prefetch)
    : scope_(scope), prefetch_(std::move(prefetch)) {
  std::error_code ec;
  fs::path canonical = fs::canonical(start, ec);
  if (ec) canonical = fs::absolute(start, ec).lexically_normal();
  // Entered before the first step, so a link below that points back to the start is refused.
  visited_.insert(canonical.native());
  pending_ = Pending{start.native(), "", canonical.native(), {}, false, true};
}

bool TreeWalker::worth_entering(ListedEntry const& entry) const {
  if (entry.type != ListedEntry::Type::directory || is_skipped_directory_name(entry.name())) return false;
  if (!entry.is_link) return true;
  return !entry.link_target.empty() && scope_.contains(entry.link_target) && !visited_.count(entry.link_target);
}

std::optional<WalkStep> TreeWalker::open_pending() {
  // Emptied before listing, so a failed start folder leaves nothing queued and the next call ends
  // the walk.
  Pending p = std::move(*pending_);
  pending_.reset();
  Result<Listing> listing = p.listing.valid()    ? p.listing.get()
                            : scope_.limited() ? list_pinned_directory(p.path, p.canonical, true)
                                               : list_directory(p.path, false);
  if (!listing) {
    // Below the start an unlistable folder is simply skipped.
    if (p.is_start) return WalkStep{WalkStep::Kind::start_unlistable, p.path, "", listing.error().message, {}};
    return std::nullopt;
  }
  Frame frame{std::move(*listing), {}, 0, std::move(p.relative_prefix), std::move(p.canonical)};
  if (prefetch_) {
    // One slot per entry keeps the indexes aligned; slots of folders not worth entering stay
    // invalid futures, and those are listed on entry.
    frame.children.resize(frame.entries.size());
    // Last first: a prefetch that jumps the queue then leaves the first folder at its head.
    for (std::size_t i = frame.entries.size(); i-- > 0;)
      if (worth_entering(frame.entries[i]))
        frame.children[i] =
            prefetch_(frame.entries[i].path, scope_.limited() ? child_canonical(frame, frame.entries[i]) : "");
  }
  stack_.push_back(std::move(frame));
  return std::nullopt;
}

std::string TreeWalker::child_canonical(Frame const& frame, ListedEntry const& entry) const {
  if (entry.is_link) return entry.link_target;
  std::string canonical = frame.canonical;
  // A start of "/" already ends in a slash: "/" and "usr" give "/usr", not "//usr", which visited_
  // would count as another folder.
  if (canonical.empty() || canonical.back() != '/') canonical += '/';
  canonical += entry.name();
  return canonical;
}

WalkStep TreeWalker::classify(Frame& frame, std::size_t index) {
  ListedEntry& entry = frame.entries[index];
  WalkStep step{WalkStep::Kind::other, {}, {}, {}, {}};
  std::string_view const name = entry.name();
  if (entry.type == ListedEntry::Type::directory) {
    if (!worth_entering(entry)) return step;
    std::string canonical = child_canonical(frame, entry);
    // This insert decides, since worth_entering() checks visited_ only for links and a folder may
    // have been reached by another route after its prefetch began.
    if (!visited_.insert(canonical).second) return step;
    ListingFuture listing = index < frame.children.size() ? std::move(frame.children[index]) : ListingFuture{};
    std::string relative = frame.relative_prefix + utf8_lossy(name) + "/";
    pending_ = Pending{std::move(entry.path), std::move(relative), std::move(canonical), std::move(listing)};
    return step;
  }
  if (entry.type != ListedEntry::Type::file) return step;
  if (entry.is_link && scope_.limited() && (entry.link_target.empty() || !scope_.contains(entry.link_target)))
    return step;
  step.kind = WalkStep::Kind::file;
  step.relative = frame.relative_prefix + utf8_lossy(name);
  // Must come before the next line, which moves entry.path away.
  step.open_path = scope_.limited() ? child_canonical(frame, entry) : entry.path;
  step.path = std::move(entry.path);
  return step;
}

std::optional<WalkStep> TreeWalker::next() {
  while (true) {
    // A queued folder goes before the rest of its parent's entries, which makes the walk depth
    // first.
    if (pending_) {
      if (!pending_->announced) {
        pending_->announced = true;
        return WalkStep{WalkStep::Kind::enter_directory, {}, {}, {}, {}};
      }
      if (auto failed = open_pending()) return failed;
      continue;
    }
    if (stack_.empty()) return std::nullopt;
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      stack_.pop_back();
      continue;
    }
    return classify(frame, frame.next++);
  }
}

}  // namespace norvel::tools::detail
