// Process trees in cgroups of their own below this program's cgroup, found in /proc by session
// where no such cgroup can be had, and the guard process that ends them when the program ends.
#include "platform/linux/tree/contained_tree.hpp"

#include "platform/linux/tree/cgroup_ops.hpp"
#include "platform/linux/tree/guard_protocol.hpp"
#include "platform/linux/tree/tree_scan.hpp"
#include "platform/linux/spawn_plan.hpp"
#include "platform/private_memory.hpp"
#include "platform/process_info.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace norvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFolderPrefix = "norvel-trees.";
// How long an ended tree may take to empty before its cgroup is left to the guard.
constexpr auto kEmptyLimit = 5s;

// Mount points in /proc/self/mountinfo write space, tab, newline and backslash as octal escapes.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto const d = s.substr(i + 1, 3);
      if (d.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    auto const end = line.find(' ', at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// This process's cgroup folder in the cgroup2 hierarchy, or why there is none.
Result<fs::path> own_cgroup_folder() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, relative;
  bool found = false;
  while (std::getline(cgroups, line))
    if (line.starts_with("0::")) {
      relative = line.substr(3);
      found = true;
    }
  if (!found) return fail("this process is in no cgroup2 hierarchy");
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    auto const fields = split_spaces(line);
    auto const dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() || *(dash + 1) != "cgroup2") continue;
    std::string const root = unescape_mount_field(fields[3]);
    fs::path const mount_point = unescape_mount_field(fields[4]);
    // The mount shows the hierarchy from `root` down; this process's cgroup must lie below it.
    std::string_view rest(relative);
    if (root != "/") {
      if (!rest.starts_with(root) || (rest.size() > root.size() && rest[root.size()] != '/')) continue;
      rest.remove_prefix(root.size());
    }
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return rest.empty() ? mount_point : mount_point / std::string(rest);
  }
  return fail("no cgroup2 file system is mounted");
}

// Trees left by an earlier program of this cgroup that ended together with its guard.
void sweep_stale_folders(int own_fd) {
  DIR* dir = ::fdopendir(::dup(own_fd));
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* d = ::readdir(dir)) {
    std::string_view const name(d->d_name);
    if (d->d_type != DT_DIR || !name.starts_with(kFolderPrefix)) continue;
    char* end = nullptr;
    long const pid = std::strtol(d->d_name + kFolderPrefix.size(), &end, 10);
    if (end == d->d_name + kFolderPrefix.size() || *end != '\0' || pid <= 0) continue;
    if (pid != ::getpid() && !process_exists(static_cast<unsigned long>(pid))) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (auto const& name : stale) {
    UniqueFd const folder(::openat(own_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) continue;
    (void)cgroup_ops::kill_all(folder.get());
    (void)cgroup_ops::wait_empty(folder.get(), 2s);
    (void)cgroup_ops::remove_tree(own_fd, name.c_str());
  }
}

struct Detected {
  bool cgroups = false;
  bool pids = false;  // the trees' cgroups have the pids controller
  fs::path folder;
  UniqueFd folder_fd;
  std::string why_not;
};

Detected detect() {
  Detected d;
  auto own = own_cgroup_folder();
  if (!own) {
    d.why_not = own.error().message;
    return d;
  }
  UniqueFd const own_fd(::open(own->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_fd || ::faccessat(own_fd.get(), ".", W_OK, 0) != 0 ||
      ::faccessat(own_fd.get(), "cgroup.procs", W_OK, 0) != 0) {
    d.why_not = fmt::format("this process's cgroup {} is not its user's to divide", own->string());
    return d;
  }
  sweep_stale_folders(own_fd.get());
  std::string const name = fmt::format("{}{}", kFolderPrefix, ::getpid());
  if (::mkdirat(own_fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    d.why_not = fmt::format("{} could not be made: {}", (*own / name).string(), os_error(errno).message);
    return d;
  }
  UniqueFd folder(::openat(own_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!folder || ::faccessat(folder.get(), "cgroup.kill", W_OK, 0) != 0) {
    d.why_not = "cgroups here cannot be killed whole (cgroup.kill needs Linux 5.14)";
    (void)::unlinkat(own_fd.get(), name.c_str(), AT_REMOVEDIR);
    return d;
  }
  // The folder holds no process itself, so its trees may get a controller it was given.
  if (cgroup_ops::lists(folder.get(), "cgroup.controllers", "pids"))
    (void)cgroup_ops::write_file(folder.get(), "cgroup.subtree_control", "+pids");
  d.pids = cgroup_ops::lists(folder.get(), "cgroup.subtree_control", "pids");
  d.cgroups = true;
  d.folder = *own / name;
  d.folder_fd = std::move(folder);
  return d;
}

Detected const& detected() {
  // Never destroyed: trees may end during the program's own end.
  static Detected const* d = [] {
    auto* made = new Detected(detect());
    if (made->cgroups)
      spdlog::info("[PROCESS_TREE] process trees are held in cgroups below {}{}", made->folder.string(),
                   made->pids ? "" : " (no pids controller: process limits are held by the user's limit)");
    else
      spdlog::warn("[PROCESS_TREE] process trees are held by parentage and session alone: {}", made->why_not);
    return made;
  }();
  return *d;
}

// Once, before the first tree: what is orphaned below this process stays its child, and the
// trees' processes, the user's own, cannot read it.
void prepare_owner() {
  static bool const done = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
      spdlog::warn("[PROCESS_TREE] this process cannot adopt what its trees orphan: {}", os_error(errno).message);
    if (auto kept = keep_memory_private(); !kept)
      spdlog::warn("[PROCESS_TREE] this process's memory cannot be kept private: {}", kept.error().message);
    return true;
  }();
  (void)done;
}

// The tasks (threads count) whose real user is this process's, as RLIMIT_NPROC counts them.
unsigned long user_tasks() {
  unsigned long count = 0;
  uid_t const uid = ::getuid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream status(fmt::format("/proc/{}/status", d->d_name));
    std::string line;
    bool mine = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      if (line.starts_with("Threads:")) {
        if (mine) count += std::strtoul(line.c_str() + 8, nullptr, 10);
        break;
      }
    }
  }
  ::closedir(dir);
  return count;
}

std::atomic<int> hold_override{-1};

bool cgroups_wanted() {
  int const forced = hold_override.load();
  if (forced == static_cast<int>(TreeHold::session)) return false;
  if (forced < 0) {
    static bool const asked_by_environment = [] {
      char const* hold = std::getenv("NORVEL_TREE_HOLD");
      return hold != nullptr && std::string_view(hold) == "session";
    }();
    if (asked_by_environment) return false;
  }
  return detected().cgroups;
}

// Beside the program itself, where it is installed; in a build tree, where the build put it.
std::optional<fs::path> guard_program() {
  auto runnable = [](fs::path const& p) { return ::access(p.c_str(), X_OK) == 0; };
  std::error_code ec;
  fs::path const self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && runnable(self.parent_path() / "norvel-tree-guard")) return self.parent_path() / "norvel-tree-guard";
#ifdef NORVEL_TREE_GUARD_BUILT
  if (runnable(NORVEL_TREE_GUARD_BUILT)) return fs::path(NORVEL_TREE_GUARD_BUILT);
#endif
  return std::nullopt;
}

// The guard process and what it has been told. The guard is started at the first tree and, when
// it is killed, started again with every registration still standing.
class Guard {
 public:
  static Guard& instance() {
    static Guard* g = new Guard;  // never destroyed: its thread lives as long as the program
    return *g;
  }

  void add(char kind, std::string text) {
    std::lock_guard lock(mutex_);
    auto& set = kind == guard_protocol::kAddCgroup ? cgroups_ : roots_;
    set.insert(text);
    if (!started_) start_locked();
    send_locked(kind, text);
  }

  void drop(char add_kind, std::string const& text) {
    std::lock_guard lock(mutex_);
    bool const cgroup = add_kind == guard_protocol::kAddCgroup;
    (cgroup ? cgroups_ : roots_).erase(text);
    send_locked(cgroup ? guard_protocol::kDropCgroup : guard_protocol::kDropRoot, text);
  }

  pid_t pid() {
    std::lock_guard lock(mutex_);
    return pid_;
  }

 private:
  void start_locked() {
    started_ = true;
    program_ = guard_program();
    if (!program_) {
      spdlog::warn("[PROCESS_TREE] norvel-tree-guard is missing beside the program: trees outlive a killed program");
      return;
    }
    if (!spawn_locked()) return;
    try {
      std::thread([this] { watch(); }).detach();
    } catch (std::system_error const& e) {
      spdlog::warn("[PROCESS_TREE] the tree guard cannot be watched: {}", e.what());
    }
  }

  bool spawn_locked() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      spdlog::warn("[PROCESS_TREE] the tree guard cannot be started: {}", os_error(errno).message);
      return false;
    }
    UniqueFd ours(fds[0]), theirs(fds[1]);
    std::string const folder = detected().cgroups ? detected().folder.string() : "-";
    std::string const program = program_->string();
    std::string const owner = std::to_string(::getpid());
    char const* const argv[] = {program.c_str(), folder.c_str(), owner.c_str(), nullptr};
    // A session of its own: the hang-up of the terminal the program was started from is not its.
    SpawnPlan plan(SpawnPlan::Leads::session);
    plan.dup2(theirs.get(), STDIN_FILENO).open(STDOUT_FILENO, "/dev/null", O_WRONLY).close_from(3);
    pid_t pid = -1;
    own_children::SpawnWindow const window;
    int const rc = plan.spawn(pid, program.c_str(), const_cast<char* const*>(argv), environ);
    if (rc == 0) own_children::note(pid);
    if (rc != 0) {
      spdlog::warn("[PROCESS_TREE] the tree guard cannot be started: {}", os_error(rc).message);
      return false;
    }
    pid_ = pid;
    socket_ = std::move(ours);
    spawned_at_ = std::chrono::steady_clock::now();
    for (auto const& name : cgroups_) send_locked(guard_protocol::kAddCgroup, name);
    for (auto const& root : roots_) send_locked(guard_protocol::kAddRoot, root);
    return true;
  }

  void send_locked(char kind, std::string const& text) {
    if (!socket_) return;
    std::string message(1, kind);
    message += text;
    // A guard that has just died is noticed by its watcher, which starts another and tells it all.
    (void)::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL);
  }

  // Blocks on the guard's end of the socket: it says nothing, so the read returns only when the
  // guard has gone.
  void watch() {
    int quick_ends = 0;
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mutex_);
        fd = socket_.get();
      }
      if (fd < 0) return;
      char byte;
      ssize_t const n = ::recv(fd, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      socket_.reset();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      own_children::forget(pid_);
      pid_ = -1;
      quick_ends = std::chrono::steady_clock::now() - spawned_at_ < 1s ? quick_ends + 1 : 0;
      if (quick_ends >= 5) {
        spdlog::warn("[PROCESS_TREE] the tree guard keeps ending at once; trees outlive a killed program");
        return;
      }
      spdlog::warn("[PROCESS_TREE] the tree guard ended; starting another");
      if (!spawn_locked()) return;
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  std::optional<fs::path> program_;
  UniqueFd socket_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point spawned_at_{};
  std::set<std::string> cgroups_;
  std::set<std::string> roots_;
};

std::atomic<std::uint64_t> tree_count{0};

std::string root_record(pid_t root) {
  tree_scan::Proc p;
  return fmt::format("{} {}", root, tree_scan::read_proc(root, p) ? p.start : 0);
}

bool kept_child(tree_scan::Proc const& p) {
  return own_children::is_own(p.pid) || own_children::outside_trees(p.session);
}

}  // namespace

TreeHold tree_hold() { return cgroups_wanted() ? TreeHold::cgroup : TreeHold::session; }

void override_tree_hold(std::optional<TreeHold> hold) { hold_override.store(hold ? static_cast<int>(*hold) : -1); }

pid_t tree_guard_pid() { return Guard::instance().pid(); }

ContainedTree::ContainedTree(std::optional<Cgroup> cgroup, LimitHold limit_hold, unsigned long user_process_limit)
    : cgroup_(std::move(cgroup)), limit_hold_(limit_hold), user_process_limit_(user_process_limit) {}

std::shared_ptr<ContainedTree> ContainedTree::create(TreeOptions options) {
  prepare_owner();
  std::optional<Cgroup> cgroup;
  if (cgroups_wanted()) {
    auto const& d = detected();
    std::string const name = fmt::format("tree-{}", ++tree_count);
    if (::mkdirat(d.folder_fd.get(), name.c_str(), 0755) == 0) {
      UniqueFd dir(::openat(d.folder_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      UniqueFd procs(dir ? ::openat(dir.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC) : -1);
      if (dir && procs) {
        Guard::instance().add(guard_protocol::kAddCgroup, name);
        cgroup = Cgroup{name, d.folder / name, std::move(dir), std::move(procs)};
      } else {
        int const err = errno;
        (void)::unlinkat(d.folder_fd.get(), name.c_str(), AT_REMOVEDIR);
        spdlog::warn("[PROCESS_TREE] a tree's cgroup cannot be opened, it is held by parentage and session: {}",
                     os_error(err).message);
      }
    } else {
      spdlog::warn("[PROCESS_TREE] a tree's cgroup cannot be made, it is held by parentage and session: {}",
                   os_error(errno).message);
    }
  }
  LimitHold limit = LimitHold::none;
  unsigned long user_limit = 0;
  if (options.max_processes) {
    // The keeper counts in its cgroup and among the user's processes alike.
    std::uint64_t const with_keeper = std::uint64_t{*options.max_processes} + 1;
    if (cgroup && detected().pids &&
        cgroup_ops::write_file(cgroup->dir.get(), "pids.max", std::to_string(with_keeper).c_str()) == 0) {
      limit = LimitHold::cgroup;
    } else if (::geteuid() != 0) {
      limit = LimitHold::user_processes;
      user_limit = user_tasks() + with_keeper;
    } else {
      static std::once_flag told;
      std::call_once(told, [] {
        spdlog::warn("[PROCESS_TREE] process limits of trees are not held: no pids controller is delegated and "
                     "the user's process limit does not bind root");
      });
    }
  }
  return std::make_shared<ContainedTree>(std::move(cgroup), limit, user_limit);
}

int ContainedTree::join_from_child() const noexcept {
  if (cgroup_) {
    // "0" is the writing process itself; what it starts from now on is born inside.
    ssize_t n;
    do {
      n = ::write(cgroup_->procs.get(), "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return n < 0 ? errno : EIO;
  }
  if (::getsid(0) != ::getpid() && ::setsid() < 0) return errno;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  if (limit_hold_ == LimitHold::user_processes) {
    rlimit const limit{user_process_limit_, user_process_limit_};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return errno;
  }
  return 0;
}

void ContainedTree::set_root(pid_t root) {
  if (root <= 1) return;
  own_children::note(root);
  std::lock_guard lock(mutex_);
  root_ = root;
  root_text_ = root_record(root);
  Guard::instance().add(guard_protocol::kAddRoot, root_text_);
}

int ContainedTree::end_all() {
  tree_scan::Seeds seeds;
  if (cgroup_) seeds.cgroup_fd = cgroup_->dir.get();
  {
    std::lock_guard lock(mutex_);
    seeds.root = root_;
    seeds.session = root_;
  }
  // What the trees' dead keepers left to this process is found only while no child of our own is
  // on its way to being noted.
  auto const quiet = own_children::no_spawn_under_way(std::chrono::seconds(2));
  if (quiet.owns_lock()) {
    seeds.kept = &kept_child;
  } else {
    spdlog::warn("[PROCESS_TREE] a start kept on for 2 s: what this process adopted is left for the next tree's end");
  }
  return tree_scan::kill_tree(seeds);
}

Result<void> ContainedTree::terminate() {
  if (int const err = end_all(); err != 0) return os_error(err);
  return ok();
}

ContainedTree::~ContainedTree() {
  (void)end_all();
  std::string root_text;
  {
    std::lock_guard lock(mutex_);
    root_text = root_text_;
  }
  if (!root_text.empty()) Guard::instance().drop(guard_protocol::kAddRoot, root_text);
  if (!cgroup_) return;
  bool const empty = cgroup_ops::wait_empty(cgroup_->dir.get(), kEmptyLimit);
  cgroup_->dir.reset();
  cgroup_->procs.reset();
  int const err = empty ? cgroup_ops::remove_tree(detected().folder_fd.get(), cgroup_->name.c_str()) : EBUSY;
  if (err == 0) {
    Guard::instance().drop(guard_protocol::kAddCgroup, cgroup_->name);
  } else {
    // The guard still knows it and tries again when the program ends.
    spdlog::warn("[PROCESS_TREE] {} is left behind: {}", cgroup_->path.string(), os_error(err).message);
  }
}

std::optional<std::filesystem::path> ContainedTree::cgroup_path() const {
  if (!cgroup_) return std::nullopt;
  return cgroup_->path;
}

}  // namespace norvel::platform
