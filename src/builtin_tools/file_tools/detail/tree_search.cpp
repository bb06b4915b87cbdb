#include "builtin_tools/file_tools/detail/tree_search.hpp"

#include "builtin_tools/text/unicode_text.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace norvel::tools::detail {

bool is_skipped_directory_name(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "target" || name == "node_modules";
}

FileMatches search_file(platform::OpenedFolder const& folder, char const* name, platform::Lookup lookup,
                        LineMatcher& matcher, LineRegex const& regex, FileSearchSettings const& settings,
                        platform::ByteBuffer& buffer) {
  FileMatches out;
  auto fits = folder.read_file(name, lookup, settings.max_file_bytes, buffer);
  if (!fits || !*fits) return out;
  TextSearch how;
  how.existence_only = settings.existence_only != nullptr && settings.existence_only->load(std::memory_order_relaxed);
  how.keep = how.existence_only ? 0 : settings.keep;
  how.time_up = settings.time_up;
  TextMatches found = search_text(buffer.view(), matcher, regex, how);
  switch (found.status) {
    case TextMatches::Status::not_utf8:
      return out;
    case TextMatches::Status::timed_out:
      out.status = FileMatches::Status::timed_out;
      return out;
    case TextMatches::Status::searched:
      break;
  }
  out.status = FileMatches::Status::searched;
  out.total = found.total;
  out.first = std::move(found.first);
  return out;
}

namespace {

namespace fs = std::filesystem;
using platform::FolderListing;
using platform::Lookup;
using platform::OpenedFolder;

// Candidate files searched by one task: a folder's first chunk by the thread that listed it, the
// others by whichever thread comes first.
constexpr std::size_t kChunkFiles = 64;
// Listing stops getting ahead of the caller once this many entries wait for it.
constexpr long kLookahead = 1 << 16;

enum : int { kQueued = 0, kTaken = 1, kDone = 2 };

struct Chunk {
  std::atomic<int> state{kQueued};
  std::vector<std::uint32_t> items;
  std::vector<FileMatches> results;  // by position in `items`
};

struct Node;

struct Item {
  enum class Kind : unsigned char { other, file, file_link, folder, folder_link };
  Kind kind = Kind::other;
  std::uint32_t chunk = 0;
  std::uint32_t slot = 0;
  std::shared_ptr<Node> child;  // a folder, listed ahead
  std::string target;           // a link's target with every link resolved
};

// One folder of the walk. Written by the thread that lists it before `state` becomes kDone, read
// after that by the caller; its chunks likewise.
struct Node {
  explicit Node(std::atomic<long>& waiting) : outstanding(waiting) {}
  ~Node() { outstanding.fetch_sub(static_cast<long>(items.size() - consumed), std::memory_order_relaxed); }

  std::atomic<long>& outstanding;
  // The folder the path below is looked up from (the start, or a link's target), and that path;
  // without an anchor the folder is opened by `canonical`.
  std::shared_ptr<OpenedFolder const> anchor;
  std::string from_anchor;
  std::string shown;      // as the system names it, built from the start path
  std::string relative;   // UTF-8, "" or "a/b/"
  std::string canonical;  // with every link resolved

  std::atomic<int> state{kQueued};
  bool failed = false;
  std::string error;
  // Held while the folder is listed and its first chunk searched; a later chunk opens the
  // folder again, so a walk far ahead of the caller holds no more descriptors than threads.
  std::shared_ptr<OpenedFolder const> folder;
  platform::FileIdentity identity;  // of the folder as listed, when it has more than one chunk
  FolderListing listing;
  std::vector<Item> items;  // one per entry, in listing order
  std::deque<Chunk> chunks;
  std::size_t consumed = 0;  // the caller's
};

struct Task {
  std::shared_ptr<Node> node;
  int chunk = -1;  // -1: list the folder
};

// What a thread searches with: the matcher and the glob's scratch area are not shared.
struct Searcher {
  explicit Searcher(TreeSearch const& how) : glob_scratch(how.glob->new_scratch()) {
    if (how.regex) matcher.emplace(*how.regex);
  }
  Pcre2MatchData glob_scratch;
  std::optional<LineMatcher> matcher;
  platform::ByteBuffer buffer;
  std::string candidate;
};

std::string joined(std::string const& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

void append_utf8(std::string& out, std::string_view name) {
  if (is_valid_utf8(name)) out.append(name); else out += utf8_lossy(name);
}

std::optional<std::string> resolved(std::string const& folder, std::string_view name) {
  std::error_code ec;
  fs::path target = fs::canonical(fs::path(joined(folder, name)), ec);
  if (ec) return std::nullopt;
  return std::move(target).native();
}

class Walk {
 public:
  Walk(TreeSearch const& how, Lookup lookup) : how_(how), lookup_(lookup) {
    threads_.reserve(how.max_workers);
  }
  ~Walk() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stack_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Node> new_node() { return std::make_shared<Node>(outstanding_); }

  // Lists the folder if no thread has taken it yet, else waits until it is listed.
  void ensure_listed(std::shared_ptr<Node> const& node, Searcher& me) {
    rethrow_what_a_thread_threw();
    int expected = kQueued;
    if (node->state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return list(node, me);
    help_until_done(node->state, me);
    rethrow_what_a_thread_threw();
  }

  void ensure_searched(Node& node, std::size_t c, Searcher& me) {
    rethrow_what_a_thread_threw();
    int expected = kQueued;
    if (node.chunks[c].state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel))
      return search_later_chunk(node, c, me);
    help_until_done(node.chunks[c].state, me);
    rethrow_what_a_thread_threw();
  }

  // The caller has passed one more entry.
  void consumed_one() {
    long const left = outstanding_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left < kLookahead / 2 && throttled_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
  }

  // Lists the folder, starts what it found and searches its first chunk of files.
  void list(std::shared_ptr<Node> const& shared, Searcher& me) {
    Node& node = *shared;
    if (!node.folder) {
      auto opened = node.anchor ? node.anchor->open_folder(node.from_anchor, lookup_)
                                : OpenedFolder::open(node.canonical, lookup_);
      if (!opened) return failed(node, opened.error());
      node.folder = std::make_shared<OpenedFolder const>(std::move(*opened));
    }
    // A folder the client's own state keeps out of sight is not listed, whatever led to it.
    if (how_.scope->limited()) {
      auto const id = node.folder->identity();
      if (!id) return failed(node, id.error());
      if (how_.scope->held_out(*id)) return failed(node, os_error(EACCES));
    }
    auto listing = node.folder->list();
    if (!listing) return failed(node, listing.error());
    node.listing = std::move(*listing);

    // The folders below and the later chunks, by the place of their first entry.
    std::vector<std::pair<std::size_t, Task>> found;
    std::vector<std::uint32_t> candidates;
    auto const& entries = node.listing.entries;
    node.items.resize(entries.size());
    auto const anchor = node.anchor ? node.anchor : node.folder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Item& item = node.items[i];
      std::string_view const name = node.listing.name(entries[i]);
      char const* const c_name = node.listing.c_name(entries[i]);
      auto type = entries[i].type;
      if (type == FolderListing::Type::Link) {
        auto const status = node.folder->status(c_name, Lookup::Follow);
        if (!status) continue;
        if (status->kind == platform::EntryKind::Directory) {
          if (is_skipped_directory_name(name)) continue;
          auto target = resolved(node.canonical, name);
          if (!target || !how_.scope->contains(*target)) continue;
          item.kind = Item::Kind::folder_link;
          item.target = std::move(*target);
          continue;
        }
        if (status->kind != platform::EntryKind::Regular || !matches_glob(node, name, me)) continue;
        if (lookup_ == Lookup::NoLinks) {
          // Read where it leads, once that is known to lie inside the folders.
          auto target = resolved(node.canonical, name);
          if (!target || !how_.scope->contains(*target)) continue;
          item.kind = Item::Kind::file_link;
          item.target = std::move(*target);
        } else {
          item.kind = Item::Kind::file;
        }
        candidates.push_back(static_cast<std::uint32_t>(i));
        continue;
      }
      if (type == FolderListing::Type::Directory) {
        if (is_skipped_directory_name(name)) continue;
        auto child = new_node();
        child->anchor = anchor;
        child->from_anchor = node.anchor ? joined(node.from_anchor, name) : std::string(name);
        child->shown = joined(node.shown, name);
        child->relative = node.relative;
        append_utf8(child->relative, name);
        child->relative += '/';
        child->canonical = joined(node.canonical, name);
        item.kind = Item::Kind::folder;
        item.child = child;
        found.push_back({i, Task{std::move(child)}});
        continue;
      }
      if (type == FolderListing::Type::Regular && matches_glob(node, name, me)) {
        item.kind = Item::Kind::file;
        candidates.push_back(static_cast<std::uint32_t>(i));
      }
    }
    bool const content = how_.regex != nullptr;
    if (content) {
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (k % kChunkFiles == 0) node.chunks.emplace_back();
        Chunk& chunk = node.chunks.back();
        Item& item = node.items[candidates[k]];
        item.chunk = static_cast<std::uint32_t>(node.chunks.size() - 1);
        item.slot = static_cast<std::uint32_t>(chunk.items.size());
        chunk.items.push_back(candidates[k]);
      }
      for (auto& chunk : node.chunks) chunk.results.resize(chunk.items.size());
      for (std::size_t c = 1; c < node.chunks.size(); ++c)
        found.push_back({node.chunks[c].items.front(), Task{nullptr, static_cast<int>(c)}});
    }
    std::sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    outstanding_.fetch_add(static_cast<long>(node.items.size()), std::memory_order_relaxed);
    if (node.chunks.size() > 1) {
      auto const identity = node.folder->identity();
      if (identity) node.identity = *identity;
    }
    if (!node.chunks.empty()) node.chunks.front().state.store(kTaken, std::memory_order_relaxed);
    // The first chunk keeps the folder; a folder without files to search lets it go now.
    std::shared_ptr<OpenedFolder const> folder = std::move(node.folder);
    done(node.state);

    std::vector<Task> tasks;
    tasks.reserve(found.size());
    for (auto& [at, task] : found) {
      if (!task.node) task.node = shared;
      tasks.push_back(std::move(task));
    }
    push(std::move(tasks));
    if (!node.chunks.empty()) search_chunk(node, 0, *folder, me);
  }

  std::atomic<long> outstanding_{0};  // first: the nodes the members below hold count on it

 private:
  bool matches_glob(Node const& node, std::string_view name, Searcher& me) const {
    me.candidate = node.relative;
    append_utf8(me.candidate, name);
    return how_.glob->matches(me.candidate, me.glob_scratch.get());
  }

  void failed(Node& node, Error const& e) {
    node.folder.reset();
    node.failed = true;
    node.error = e.message;
    done(node.state);
  }

  static void done(std::atomic<int>& state) {
    state.store(kDone, std::memory_order_release);
    state.notify_all();
  }

  // While another thread finishes what the caller needs next, the caller takes on queued work
  // rather than wait idle; once none is left it waits.
  void help_until_done(std::atomic<int>& state, Searcher& me) {
    for (int s = state.load(std::memory_order_acquire); s != kDone; s = state.load(std::memory_order_acquire)) {
      if (auto task = take_task()) {
        run(*task, me);
        continue;
      }
      state.wait(s, std::memory_order_acquire);
    }
  }

  // The task on top of the stack, unless it is a listing that would run too far ahead.
  std::optional<Task> take_task() {
    std::lock_guard lock(mutex_);
    if (stopping_ || stack_.empty()) return std::nullopt;
    if (stack_.back().chunk < 0 && outstanding_.load(std::memory_order_relaxed) > kLookahead) return std::nullopt;
    Task task = std::move(stack_.back());
    stack_.pop_back();
    return task;
  }

  // A chunk after the first, with the folder opened again; when another folder stands under its
  // path by now, the files of the chunk count as unreadable.
  void search_later_chunk(Node& node, std::size_t c, Searcher& me) {
    auto folder = node.anchor ? node.anchor->open_folder(node.from_anchor, lookup_)
                              : OpenedFolder::open(node.canonical, lookup_);
    if (folder) {
      auto const identity = folder->identity();
      if (identity && *identity == node.identity) return search_chunk(node, c, *folder, me);
    }
    done(node.chunks[c].state);
  }

  void search_chunk(Node& node, std::size_t c, OpenedFolder const& folder, Searcher& me) {
    Chunk& chunk = node.chunks[c];
    for (std::size_t k = 0; k < chunk.items.size(); ++k) {
      if (stopping_.load(std::memory_order_relaxed)) break;
      Item const& item = node.items[chunk.items[k]];
      if (item.kind == Item::Kind::file_link) {
        fs::path const target(item.target);
        auto folder = OpenedFolder::open(target.parent_path(), lookup_);
        if (folder)
          chunk.results[k] = search_file(*folder, target.filename().c_str(), lookup_, *me.matcher, *how_.regex,
                                         how_.files, me.buffer);
        continue;
      }
      auto const& entry = node.listing.entries[chunk.items[k]];
      chunk.results[k] = search_file(folder, node.listing.c_name(entry), lookup_, *me.matcher, *how_.regex,
                                     how_.files, me.buffer);
    }
    done(chunk.state);
  }

  // Tasks in walk order; the first ends on top of the stack, so the threads work ahead of the
  // caller in about the order it takes the results.
  void push(std::vector<Task> tasks) {
    if (tasks.empty()) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) stack_.push_back(std::move(*it));
    // A thread starts only for work beyond the piece the caller will take itself.
    while (threads_.size() < how_.max_workers && stack_.size() > free_ + 1) {
      ++free_;
      threads_.emplace_back([this] { work(); });
    }
    if (throttled_.load(std::memory_order_relaxed) > 0)
      wake_.notify_all();
    else
      for (std::size_t n = std::min(tasks.size(), free_); n > 0; --n) wake_.notify_one();
  }

  void work() {
    Searcher me(how_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (stack_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (stack_.back().chunk < 0 && outstanding_.load(std::memory_order_relaxed) > kLookahead) {
        // Far enough ahead; the caller lists what it reaches meanwhile itself.
        throttled_.fetch_add(1, std::memory_order_relaxed);
        wake_.wait(lock);
        throttled_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      Task task = std::move(stack_.back());
      stack_.pop_back();
      --free_;
      lock.unlock();
      try {
        run(task, me);
      } catch (...) {
        // Out of memory, as a rule: the caller fails with it instead of the process ending here.
        give_up(task, std::current_exception());
      }
      task = {};
      lock.lock();
      ++free_;
    }
  }

  void run(Task const& task, Searcher& me) {
    Node& node = *task.node;
    int expected = kQueued;
    if (task.chunk < 0) {
      if (node.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) list(task.node, me);
      return;
    }
    if (node.chunks[static_cast<std::size_t>(task.chunk)].state.compare_exchange_strong(expected, kTaken,
                                                                                        std::memory_order_acq_rel))
      search_later_chunk(node, static_cast<std::size_t>(task.chunk), me);
  }

  void give_up(Task const& task, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex_);
      if (!thrown_) thrown_ = std::move(e);
      stopping_ = true;
      stack_.clear();
    }
    threw_.store(true, std::memory_order_release);
    // Whatever the caller may be waiting for from this task ends now.
    Node& node = *task.node;
    done(node.state);
    if (task.chunk >= 0)
      done(node.chunks[static_cast<std::size_t>(task.chunk)].state);
    else if (!node.chunks.empty())
      done(node.chunks.front().state);
    wake_.notify_all();
  }

  void rethrow_what_a_thread_threw() {
    if (!threw_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    std::rethrow_exception(thrown_);
  }

  TreeSearch const& how_;
  Lookup const lookup_;
  std::exception_ptr thrown_;
  std::atomic<bool> threw_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Task> stack_;
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;  // threads not running a task
  std::atomic<unsigned> throttled_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace

Result<void> search_tree(std::string const& start_path, std::string const& start_canonical,
                         Result<platform::OpenedFolder> start, TreeSearch const& how, TreeVisitor& visitor) {
  Walk walk(how, how.scope->limited() ? Lookup::NoLinks : Lookup::Follow);
  Searcher me(how);
  std::unordered_set<std::string> visited{start_canonical};
  if (!visitor.step()) return ok();
  if (!start) return start.error();
  auto root = walk.new_node();
  root->shown = start_path;
  root->canonical = start_canonical;
  root->folder = std::make_shared<OpenedFolder const>(std::move(*start));
  walk.ensure_listed(root, me);
  if (root->failed) return fail(root->error);

  struct Frame {
    std::shared_ptr<Node> node;
    std::size_t next = 0;
  };
  std::vector<Frame> frames{{std::move(root)}};
  // Steps into a folder the listing found: entered at most once, wherever the walk meets it first.
  auto enter = [&](std::shared_ptr<Node> child) {
    if (!visitor.step()) return false;
    walk.ensure_listed(child, me);
    if (!child->failed) frames.push_back({std::move(child)});
    return true;
  };
  while (!frames.empty()) {
    std::shared_ptr<Node> const node = frames.back().node;
    std::size_t const index = frames.back().next++;
    if (index == node->items.size()) {
      frames.pop_back();
      continue;
    }
    Item& item = node->items[index];
    ++node->consumed;
    walk.consumed_one();
    if (!visitor.step()) return ok();
    std::string_view const name = node->listing.name(node->listing.entries[index]);
    switch (item.kind) {
      case Item::Kind::other:
        break;
      case Item::Kind::file:
      case Item::Kind::file_link: {
        FileMatches const* matches = nullptr;
        if (how.regex) {
          walk.ensure_searched(*node, item.chunk, me);
          matches = &node->chunks[item.chunk].results[item.slot];
        }
        if (!visitor.file(joined(node->shown, name), matches)) return ok();
        break;
      }
      case Item::Kind::folder: {
        auto child = std::move(item.child);
        if (!visited.insert(child->canonical).second) break;
        if (!enter(std::move(child))) return ok();
        break;
      }
      case Item::Kind::folder_link: {
        if (!visited.insert(item.target).second) break;
        // Opened by the path its target has, so what lies below is looked up from there.
        auto child = walk.new_node();
        child->shown = joined(node->shown, name);
        child->relative = node->relative;
        append_utf8(child->relative, name);
        child->relative += '/';
        child->canonical = std::move(item.target);
        if (!enter(std::move(child))) return ok();
        break;
      }
    }
  }
  return ok();
}

}  // namespace norvel::tools::detail
