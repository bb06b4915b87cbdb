// Confined pseudo-terminal children. Two layers: bubblewrap gives the child a view of the system
// of its own (everything read-only, its granted folders bound in with their rights, a private
// /tmp, the client's configuration and the session sockets out of sight, its own process, IPC
// and network namespaces, the last one joined to the outside by a user-mode network), and a
// Landlock rule set built here limits what it may read, write and run inside that view. Landlock
// forbids setting up mounts, so the start helper enforces the rule set once bubblewrap is done.
#include "platform/confined_pty.hpp"

#include "platform/linux/pipe_write.hpp"
#include "platform/linux/sandbox/landlock_rights.hpp"
#include "platform/linux/sandbox/path_override.hpp"
#include "platform/linux/sandbox/user_network.hpp"
#include "platform/linux/terminal/pty_spawn.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvel::platform {
namespace fs = std::filesystem;
namespace {

using namespace landlock;
using pty_detail::call_failed;

// What a shell and the programs it starts need besides the granted folders.
std::vector<std::pair<std::string, std::uint64_t>> base_folders(int abi) {
  std::uint64_t const system = kRead | kExecute;
  // Named devices only: the rest of /dev stays out of reach.
  std::uint64_t const devices = device_rights(abi);
  return {{"/usr", system},         {"/bin", system},         {"/sbin", system},        {"/lib", system},
          {"/lib32", system},       {"/lib64", system},       {"/libx32", system},      {"/etc", system},
          {"/proc", kRead},         {"/dev/null", devices},   {"/dev/zero", devices},   {"/dev/full", devices},
          {"/dev/random", devices}, {"/dev/urandom", devices}, {"/dev/tty", devices},   {"/dev/ptmx", devices},
          {"/dev/pts", devices}};
}

// A folder or file bound in, and who it must be once bound: a link swapped into its path between
// this look and bubblewrap's mount would bind another one.
struct Bound {
  fs::path path;
  dev_t dev;
  ino_t ino;
};

// A link the start helper binds onto itself, with what it must lead to.
struct PinnedLink {
  Bound link;
  std::string target;
};

Result<void> add_rule(int ruleset, std::filesystem::path const& path, std::uint64_t rights, std::uint64_t handled,
                      std::optional<Bound> const& expected = std::nullopt) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return ok();  // nothing there to allow
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return call_failed("fstat", errno);
  if (expected && (st.st_dev != expected->dev || st.st_ino != expected->ino))
    return fail("the sandbox was not started: {} was replaced while it was set up", path.string());
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  rights &= handled;
  if (rights == 0) return ok();
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0)
    return call_failed("landlock_add_rule", errno);
  return ok();
}

// A rule for an opened folder: it is the object the rule names, whatever its path means now.
Result<void> add_rule_at(int ruleset, int folder, std::uint64_t rights, std::uint64_t handled) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights & handled;
  attr.parent_fd = folder;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0)
    return call_failed("landlock_add_rule", errno);
  return ok();
}

Result<UniqueFd> build_ruleset(Confinement const& confinement, std::vector<Bound> const& bound) {
  int const abi = confinement_abi();
  if (abi < kRequiredConfinementAbi)
    return fail("landlock_create_ruleset failed: the kernel's confinement interface is version {}, version {} is "
                "needed",
                abi, kRequiredConfinementAbi);
  RulesetAttr attr{handled_rights(abi), 0, abi >= 6 ? (kScopeAbstractUnix | kScopeSignal) : 0};
  std::size_t const size = abi >= 6 ? sizeof(RulesetAttr) : (abi >= 4 ? 16 : 8);
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return call_failed("landlock_create_ruleset", errno);
  for (auto const& [path, rights] : base_folders(abi))
    if (auto r = add_rule(ruleset.get(), path, rights, attr.handled_access_fs); !r) return r.error();
  for (auto const& f : confinement.folders) {
    std::uint64_t rights = 0;
    if (f.read) rights |= kRead;
    if (f.write) rights |= write_rights(abi);
    if (f.execute) rights |= kExecute;
    std::optional<Bound> expected;
    for (auto const& b : bound)
      if (b.path == f.path) expected = b;
    if (auto r = add_rule(ruleset.get(), f.path, rights, attr.handled_access_fs, expected); !r) return r.error();
  }
  for (auto const& own : confinement.own_folders)
    if (auto r = add_rule_at(ruleset.get(), own.folder->descriptor(), kRead | write_rights(abi) | kExecute,
                             attr.handled_access_fs);
        !r)
      return r.error();
  return ruleset;
}

std::atomic<int> abi_override{-1};

PathOverride& wrapper_slot() {
  static PathOverride s;
  return s;
}

fs::path wrapper_program() {
  return wrapper_slot().value_or("/usr/bin/bwrap");
}

bool is_program(fs::path const& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Beside the program itself, where it is installed; in a build tree, where the build put it.
Result<fs::path> start_helper() {
  std::error_code ec;
  fs::path const self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path const beside = self.parent_path() / "norvel-sandbox-exec";
    if (is_program(beside)) return beside;
  }
#ifdef NORVEL_SANDBOX_EXEC_BUILT
  if (is_program(NORVEL_SANDBOX_EXEC_BUILT)) return fs::path(NORVEL_SANDBOX_EXEC_BUILT);
#endif
  return fail("the sandbox's start helper norvel-sandbox-exec is missing beside the program");
}

std::optional<long> read_number(char const* path) {
  std::ifstream in(path);
  long v = 0;
  if (in >> v) return v;
  return std::nullopt;
}

std::size_t depth(fs::path const& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// One mount of the view. Later mounts lie over earlier ones, so the plan is laid out by depth:
// a folder is in place before the folders inside it, and at one depth the kinds go in the order
// of `Layer`.
enum class Layer { System, Grant, Private, Pin, ReadOnly, Hidden, Socket };
struct Mount {
  std::size_t depth;
  Layer layer;
  std::vector<std::string> args;
};

struct Plan {
  std::vector<Mount> mounts;
  std::vector<Bound> bound;
  std::vector<PinnedLink> links;  // bound onto themselves by the start helper
  std::vector<std::string> sealed;  // remounted read-only once everything is in place

  bool bind_at(Layer layer, fs::path const& source, fs::path const& dest, bool write) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return false;  // nothing there to bind
    mounts.push_back({depth(dest), layer, {write ? "--bind" : "--ro-bind", source.string(), dest.string()}});
    bound.push_back({dest, st.st_dev, st.st_ino});
    return true;
  }
  void bind(Layer layer, fs::path const& path, bool write) { (void)bind_at(layer, path, path, write); }
  // `fd` is the number the wrapper gets the opened folder under.
  Result<void> bind_fd(int fd, int handed, fs::path const& dest) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return call_failed("fstat", errno);
    mounts.push_back({depth(dest), Layer::Private, {"--bind-fd", std::to_string(handed), dest.string()}});
    bound.push_back({dest, st.st_dev, st.st_ino});
    return ok();
  }
  void add(Layer layer, fs::path const& path, std::vector<std::string> args) {
    mounts.push_back({depth(path), layer, std::move(args)});
  }
};

bool strictly_within(fs::path const& inner, fs::path const& outer) {
  return inner != outer && lexically_within(inner, outer);
}

PathOverride& resolver_slot() {
  static PathOverride s;
  return s;
}

// The resolver settings the view shows in place of the host's, and where, when the host's would
// not serve inside the sandbox's own network.
struct ResolverView {
  fs::path dest;
  std::string text;
};
std::optional<ResolverView> resolver_view() {
  fs::path const source = resolver_slot().value_or("/etc/resolv.conf");
  std::string host;
  if (std::ifstream in(source); in) {
    char buffer[4096];
    while (host.size() < (64u << 10) && in.read(buffer, sizeof buffer).gcount() > 0)
      host.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  std::string text = confined_resolver_config(host);
  if (text == host) return std::nullopt;
  // A link into /run leads to the view's own empty /run, so the file goes where it leads.
  fs::path dest = "/etc/resolv.conf";
  std::error_code ec;
  if (fs::is_symlink(dest, ec)) {
    fs::path const target = fs::weakly_canonical(dest, ec);
    if (!ec && lexically_within(target, "/run")) dest = target;
  }
  return ResolverView{dest, std::move(text)};
}

// The bubblewrap arguments before the program, and the folders it binds. With `resolver_fd`, the
// resolver settings are read from it.
Result<Plan> wrapper_plan(Confinement const& confinement, std::optional<ResolverView> const& resolver, int resolver_fd,
                          std::vector<int> const& own_fds) {
  Plan plan;
  std::error_code ec;
  // The root is an empty file system of the sandbox's own; only what a shell needs is bound in.
  for (char const* system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"}) {
    fs::path const p(system);
    if (fs::is_symlink(p, ec)) {
      fs::path const target = fs::read_symlink(p, ec);
      if (!ec) plan.add(Layer::System, p, {"--symlink", target.string(), p.string()});
    } else if (fs::is_directory(p, ec)) {
      plan.bind(Layer::System, p, false);
    }
  }
  plan.add(Layer::Private, "/proc", {"--proc", "/proc"});
  plan.add(Layer::Private, "/dev", {"--dev", "/dev"});
  plan.add(Layer::Private, "/run", {"--tmpfs", "/run"});
  plan.sealed.push_back("/run");
  bool own_tmp = false;
  for (std::size_t i = 0; i < confinement.own_folders.size(); ++i) {
    auto const& own = confinement.own_folders[i];
    if (auto r = plan.bind_fd(own.folder->descriptor(), own_fds[i], own.at); !r) return r.error();
    own_tmp = own_tmp || own.at == "/tmp";
  }
  if (!own_tmp) plan.add(Layer::Private, "/tmp", {"--tmpfs", "/tmp"});
  if (resolver) {
    plan.add(Layer::Socket, resolver->dest, {"--ro-bind-data", std::to_string(resolver_fd), resolver->dest.string()});
  } else if (fs::is_symlink("/etc/resolv.conf", ec)) {
    // A resolver configuration kept below /run stays readable.
    fs::path const target = fs::canonical("/etc/resolv.conf", ec);
    if (!ec && lexically_within(target, "/run")) plan.bind(Layer::Socket, target, false);
  }

  auto inside_any = [](fs::path const& p, std::vector<fs::path> const& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](fs::path const& r) { return lexically_within(p, r); });
  };
  std::vector<fs::path> granted, writable;
  for (auto const& f : confinement.folders) {
    granted.push_back(f.path);
    if (f.write && !inside_any(f.path, confinement.read_only)) writable.push_back(f.path);
  }
  // A folder below a writable grant is writable, as its rules say, unless it lies inside one of
  // the client's own folders.
  auto writable_at = [&](fs::path const& p) {
    return inside_any(p, writable) && !inside_any(p, confinement.read_only);
  };
  for (auto const& f : confinement.folders) plan.bind(Layer::Grant, f.path, writable_at(f.path));
  // Each writable folder between a grant and a folder of the client becomes a mount point of its
  // own, and so can be neither renamed nor removed nor replaced from inside; one that is not
  // writable needs nothing.
  std::vector<fs::path> pinned;
  auto pin_ancestors = [&](fs::path const& state) {
    for (fs::path a = state.parent_path(); a != a.root_path() && !a.empty(); a = a.parent_path()) {
      if (!writable_at(a) || std::find(granted.begin(), granted.end(), a) != granted.end()) continue;
      if (std::find(pinned.begin(), pinned.end(), a) != pinned.end()) continue;
      pinned.push_back(a);
      plan.bind(Layer::Pin, a, true);
    }
  };
  auto strictly_inside_hidden = [&](fs::path const& p) {
    return std::any_of(confinement.hidden.begin(), confinement.hidden.end(),
                       [&](fs::path const& h) { return strictly_within(p, h); });
  };
  for (auto const& r : confinement.read_only) {
    if (!writable_at(r.parent_path()) && !inside_any(r, writable)) continue;  // read-only where it is seen
    if (strictly_inside_hidden(r) || !fs::exists(r, ec)) continue;
    pin_ancestors(r);
    plan.bind(Layer::ReadOnly, r, false);
  }
  // The names on the way to them, links among them, where the program could change them.
  for (auto const& name : confinement.fixed_names) {
    fs::path const& p = name.path;
    if (!writable_at(p.parent_path()) || strictly_inside_hidden(p)) continue;
    if (name.link) {
      plan.links.push_back(
          {{p, static_cast<dev_t>(name.identity.device), static_cast<ino_t>(name.identity.inode)}, name.target});
      continue;
    }
    if (std::find(granted.begin(), granted.end(), p) != granted.end()) continue;
    if (std::find(pinned.begin(), pinned.end(), p) != pinned.end()) continue;
    pinned.push_back(p);
    plan.bind(Layer::Pin, p, true);
  }
  for (auto const& h : confinement.hidden) {
    if (!inside_any(h, granted) || strictly_inside_hidden(h) || !fs::is_directory(h, ec)) continue;
    pin_ancestors(h);
    plan.add(Layer::Hidden, h, {"--tmpfs", h.string()});
    plan.sealed.push_back(h.string());
  }
  for (auto const& s : confinement.sockets) plan.bind(Layer::Socket, s, false);

  std::stable_sort(plan.mounts.begin(), plan.mounts.end(), [](Mount const& x, Mount const& y) {
    return x.depth != y.depth ? x.depth < y.depth : x.layer < y.layer;
  });
  plan.sealed.push_back("/");
  return plan;
}

// `info_fd` gets bubblewrap's record of the sandbox; the sandbox waits on `block_fd` until its
// network is up.
std::vector<std::string> wrapper_arguments(Plan const& plan, std::optional<std::string> const& cwd, int info_fd,
                                           int block_fd) {
  std::vector<std::string> a{"--unshare-user", "--unshare-pid",  "--unshare-ipc", "--unshare-net", "--die-with-parent",
                             "--info-fd",      std::to_string(info_fd), "--block-fd",    std::to_string(block_fd)};
  // No further user namespace is made inside. With links to bind onto themselves the start helper
  // needs the capabilities of the user namespace that owns the view's mounts: it starts there as
  // its root, where bubblewrap would have moved on into a namespace of the user's own already, and
  // makes the limit and that namespace itself (the system lets a namespace's root be given to
  // another user only by a process that could set file capabilities).
  if (plan.links.empty())
    a.push_back("--disable-userns");
  else
    a.insert(a.end(), {"--uid", "0", "--gid", "0", "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SYS_RESOURCE",
                       "--cap-add", "CAP_SETFCAP"});
  for (auto const& m : plan.mounts) a.insert(a.end(), m.args.begin(), m.args.end());
  for (auto const& s : plan.sealed) a.insert(a.end(), {"--remount-ro", s});
  if (cwd) a.insert(a.end(), {"--chdir", *cwd});
  return a;
}

// A file in memory holding `text`, read from its start.
Result<UniqueFd> data_file(std::string const& text) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "norvel-data", MFD_CLOEXEC)));
  if (!fd) return call_failed("memfd_create", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return call_failed("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return call_failed("lseek", errno);
  return fd;
}

// What the start helper checks inside: one "dev ino path" record a bound path, each ended by NUL.
Result<UniqueFd> bound_records(std::vector<Bound> const& bound) {
  std::string text;
  for (auto const& b : bound) {
    text += fmt::format("{} {} {}", static_cast<unsigned long long>(b.dev), static_cast<unsigned long long>(b.ino),
                        b.path.string());
    text.push_back('\0');
  }
  return data_file(text);
}

// Each link's record, followed by its target ended by NUL.
Result<UniqueFd> link_records(std::vector<PinnedLink> const& links) {
  std::string text;
  for (auto const& l : links) {
    text += fmt::format("{} {} {}", static_cast<unsigned long long>(l.link.dev),
                        static_cast<unsigned long long>(l.link.ino), l.link.path.string());
    text.push_back('\0');
    text += l.target;
    text.push_back('\0');
  }
  return data_file(text);
}

struct OuterStep {
  // What bubblewrap hands on to the start helper or reads itself; -1: nothing.
  std::vector<int> handed;
  int errors;
};

constexpr std::array<char const*, 3> kOuterSteps{"prctl(PR_SET_NO_NEW_PRIVS)", "ioctl(FIONCLEX)", "dup2"};

// Runs in the child between fork and exec: what bubblewrap hands on to the start helper loses its
// close-on-exec mark, and bubblewrap's own messages go to the caller instead of the terminal.
int prepare_wrapper(void const* context) {
  auto const& s = *static_cast<OuterStep const*>(context);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
  for (int fd : s.handed)
    if (fd >= 0 && ::ioctl(fd, FIONCLEX) != 0) return 1;
  if (::dup2(s.errors, STDERR_FILENO) < 0) return 2;
  return -1;
}

// The first line of what bubblewrap said, without its name in front.
std::string first_line(int fd, std::string const& silent = "it ended before the sandbox was set up",
                       int wait_ms = 2000) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos || text.size() > 4096) break;
  }
  text = text.substr(0, text.find('\n'));
  if (text.rfind("bwrap: ", 0) == 0) text.erase(0, 7);
  return text.empty() ? silent : text;
}

enum class Theirs { Read, Write };

// A pipe {read end, write end} of which the end handed to the sandbox lies above the place of the
// terminal program's channel.
Result<std::pair<UniqueFd, UniqueFd>> sandbox_pipe(Theirs theirs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return call_failed("pipe2", errno);
  int& moved = fds[theirs == Theirs::Read ? 0 : 1];
  int const other = fds[theirs == Theirs::Read ? 1 : 0];
  moved = pty_detail::move_above_channel(moved);
  if (moved < 0) {
    int const err = errno;
    ::close(other);
    return call_failed("fcntl(F_DUPFD_CLOEXEC)", err);
  }
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The confined child with the user-mode network that serves it, which ends with it.
class NetworkedChild final : public ConfinedPtyChild {
 public:
  NetworkedChild(std::unique_ptr<ConfinedPtyChild> child, std::unique_ptr<user_network::UserNetwork> network)
      : child_(std::move(child)), network_(std::move(network)) {}
  ~NetworkedChild() override {
    child_.reset();
    network_->stop();
  }

  int pid() const override { return child_->pid(); }
  std::unique_ptr<ByteReader> take_reader() override { return child_->take_reader(); }
  std::unique_ptr<ByteWriter> take_writer() override { return child_->take_writer(); }
  std::unique_ptr<ChildChannel> take_channel() override { return child_->take_channel(); }
  std::shared_ptr<ProcessTree> process_tree() const override { return child_->process_tree(); }
  std::uint32_t wait_exit() override {
    std::uint32_t const code = child_->wait_exit();
    network_->stop();
    return code;
  }

 private:
  std::unique_ptr<ConfinedPtyChild> child_;
  std::unique_ptr<user_network::UserNetwork> network_;
};

}  // namespace

int confinement_abi() {
  if (int const forced = abi_override.load(); forced >= 0) return forced;
  long const v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

void override_confinement_abi(std::optional<int> abi) { abi_override.store(abi ? std::max(*abi, 0) : -1); }

void override_namespace_wrapper(std::optional<std::filesystem::path> program) {
  wrapper_slot().set(std::move(program));
}

Result<void> namespace_confinement_available() {
  fs::path const wrapper = wrapper_program();
  if (!is_program(wrapper))
    return fail("bubblewrap is not installed at {} (Debian package bubblewrap); sandboxed shells need it for their "
                "own view of the file system",
                wrapper.string());
  if (auto max = read_number("/proc/sys/user/max_user_namespaces"); max && *max == 0)
    return fail("user namespaces are turned off (user.max_user_namespaces is 0)");
  if (::geteuid() != 0)
    if (auto allowed = read_number("/proc/sys/kernel/unprivileged_userns_clone"); allowed && *allowed == 0)
      return fail("user namespaces are turned off for users (kernel.unprivileged_userns_clone is 0)");
  if (auto helper = start_helper(); !helper) return helper.error();
  if (auto network = user_network::helper_available(); !network) return network.error();
  return ok();
}

void override_host_resolver_config(std::optional<std::filesystem::path> file) {
  resolver_slot().set(std::move(file));
}

namespace {

// bubblewrap adds the loopback address itself, refusing one that is there already, while
// slirp4netns brings the same interface up, which makes the kernel add that address: when
// slirp4netns is first, bubblewrap gives up before anything of the sandbox runs.
bool lost_loopback_race(std::string const& said) { return said.rfind("loopback: ", 0) == 0; }

// One try at starting the sandbox; `raced` tells a try that lost the race above.
Result<std::unique_ptr<ConfinedPtyChild>> open_once(PtyOpenRequest const& request, Confinement const& confinement,
                                                    bool& raced) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // What bubblewrap said when a step after its start failed, if it gave up meanwhile. It writes
  // before it ends, and its end is what failed the step, so its words are there already; one
  // still running says nothing and is not waited for.
  auto bwrap_gave_up = [&](int error_fd) -> std::optional<std::string> {
    std::string const said = first_line(error_fd, "", 100);
    if (said.empty()) return std::nullopt;
    raced = lost_loopback_race(said);
    return said;
  };
  auto const resolver = resolver_view();
  UniqueFd resolver_fd;
  if (resolver) {
    auto data = data_file(resolver->text);
    if (!data) return data.error();
    resolver_fd = UniqueFd(pty_detail::move_above_channel(data->release()));
    if (!resolver_fd) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  }
  // The program's own folders reach bubblewrap as descriptors of their own, above the channel.
  std::vector<UniqueFd> own;
  std::vector<int> own_fds;
  for (auto const& folder : confinement.own_folders) {
    own.emplace_back(pty_detail::move_above_channel(::fcntl(folder.folder->descriptor(), F_DUPFD_CLOEXEC, 0)));
    if (!own.back()) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
    own_fds.push_back(own.back().get());
  }
  auto planned = wrapper_plan(confinement, resolver, resolver_fd.get(), own_fds);
  if (!planned) return planned.error();
  Plan const& plan = *planned;
  auto ruleset = build_ruleset(confinement, plan.bound);
  if (!ruleset) return ruleset.error();
  auto records = bound_records(plan.bound);
  if (!records) return records.error();
  UniqueFd links;
  if (!plan.links.empty()) {
    auto made = link_records(plan.links);
    if (!made) return made.error();
    links = UniqueFd(pty_detail::move_above_channel(made->release()));
    if (!links) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  }
  auto const helper_path = start_helper();
  if (!helper_path) return helper_path.error();
  // What reaches the helper lies above the place of the terminal program's channel.
  ruleset = UniqueFd(pty_detail::move_above_channel(ruleset->release()));
  records = UniqueFd(pty_detail::move_above_channel(records->release()));
  if (!*ruleset || !*records) return call_failed("fcntl(F_DUPFD_CLOEXEC)", errno);
  UniqueFd helper(pty_detail::move_above_channel(::open(helper_path->c_str(), O_RDONLY | O_CLOEXEC)));
  if (!helper) return call_failed("open(norvel-sandbox-exec)", errno);
  auto status_pipe = sandbox_pipe(Theirs::Write);
  if (!status_pipe) return status_pipe.error();
  auto& [status_read, status_write] = *status_pipe;
  auto error_pipe = sandbox_pipe(Theirs::Write);
  if (!error_pipe) return error_pipe.error();
  auto& [error_read, error_write] = *error_pipe;
  auto info_pipe = sandbox_pipe(Theirs::Write);
  if (!info_pipe) return info_pipe.error();
  auto& [info_read, info_write] = *info_pipe;
  auto block_pipe = sandbox_pipe(Theirs::Read);
  if (!block_pipe) return block_pipe.error();
  auto& [block_read, block_write] = *block_pipe;

  PtyOpenRequest wrapped = request;
  wrapped.program = wrapper_program();
  wrapped.args = wrapper_arguments(plan, request.cwd, info_write.get(), block_read.get());
  // The helper is run from its open descriptor, so it need not be visible inside.
  wrapped.args.insert(wrapped.args.end(), {"--", fmt::format("/proc/self/fd/{}", helper.get()),
                                           std::to_string(ruleset->get()), std::to_string(status_write.get()),
                                           std::to_string(records->get())});
  if (links) wrapped.args.push_back(fmt::format("--links={}", links.get()));
  // The helper becomes the program, so it sends the channel's first datagram.
  if (request.channel) wrapped.args.push_back(fmt::format("--channel={}", kChildChannelFd));
  wrapped.args.push_back(request.program.string());
  wrapped.args.insert(wrapped.args.end(), request.args.begin(), request.args.end());
  OuterStep outer{{ruleset->get(), status_write.get(), helper.get(), records->get(), info_write.get(),
                   block_read.get(), resolver_fd.get(), links.get()},
                  error_write.get()};
  outer.handed.insert(outer.handed.end(), own_fds.begin(), own_fds.end());
  auto spawned = pty_detail::spawn_on_pty(wrapped, {kOuterSteps, &prepare_wrapper, &outer}, true);
  if (!spawned) return spawned.error();
  auto child = std::make_unique<pty_detail::PtyChildOf<ConfinedPtyChild>>(std::move(*spawned));
  for (UniqueFd* theirs : {&status_write, &error_write, &info_write, &block_read, &helper, &*ruleset, &*records,
                           &resolver_fd, &links})
    theirs->reset();
  own.clear();

  // The sandbox waits for its network before anything of it runs; without one nothing runs.
  auto info = user_network::read_sandbox_info(info_read.get(), deadline);
  if (!info) {
    std::string const said = first_line(error_read.get(), info.error().message);
    raced = lost_loopback_race(said);
    return fail("bwrap failed: {}", said);
  }
  auto network = user_network::attach(*info, deadline);
  if (!network) {
    if (auto said = bwrap_gave_up(error_read.get())) return fail("bwrap failed: {}", *said);
    return network.error();
  }
  // The sandbox may have ended meanwhile: that is its failure to report, not a signal to end us.
  if (write_without_sigpipe(block_write.get(), "1", 1) != 1) {
    int const err = errno;
    if (auto said = bwrap_gave_up(error_read.get())) return fail("bwrap failed: {}", *said);
    return call_failed("write", err);
  }
  block_write.reset();

  // The helper's word once the rules hold; the end of the pipe without it means bubblewrap gave up.
  HelperStatus status{};
  std::size_t got = 0;
  while (got < sizeof status) {
    pollfd p{status_read.get(), POLLIN, 0};
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int const n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("bwrap failed: the sandbox was not set up within 30 seconds");
    ssize_t const r = ::read(status_read.get(), reinterpret_cast<char*>(&status) + got, sizeof status - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::string const said = first_line(error_read.get());
      raced = lost_loopback_race(said);
      return fail("bwrap failed: {}", said);
    }
    got += static_cast<std::size_t>(r);
  }
  if (status.step == kReplacedStep)
    return fail("the sandbox was not started: a folder bound into its view was replaced while it was set up");
  if (status.step == kLinkReplacedStep)
    return fail("the sandbox was not started: a link on the way to the client's own folders was replaced while "
                "its view was set up");
  if (status.step >= 0) {
    auto const names = std::size(kHelperSteps);
    return call_failed(kHelperSteps[std::min<std::size_t>(static_cast<std::size_t>(status.step), names - 1)],
                       status.err);
  }
  return std::unique_ptr<ConfinedPtyChild>(std::make_unique<NetworkedChild>(std::move(child), std::move(*network)));
}

}  // namespace

Result<std::unique_ptr<ConfinedPtyChild>> open_confined_pty_child(PtyOpenRequest const& request,
                                                                  Confinement const& confinement) {
  if (auto available = namespace_confinement_available(); !available) return available.error();
  // A lost race leaves nothing behind and nothing of the sandbox ran, so it is started again, the
  // same in every way; losing it three times in a row is reported as it is.
  for (int attempt = 1;; ++attempt) {
    bool raced = false;
    auto child = open_once(request, confinement, raced);
    if (child || !raced || attempt == 3) return child;
  }
}

}  // namespace norvel::platform
