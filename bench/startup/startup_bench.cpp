// The program's start against the smallest window built on the same engine (GTK 3 + WebKitGTK),
// each started in turn on one virtual X display and one session bus that the bench starts itself:
//  - map: from just before exec to the X server reporting the window mapped (MapNotify of a
//    toplevel whose _NET_WM_PID is the started process and whose title is the expected one),
//  - PSS: summed over the started process and every process below it (the engine's web and
//    network processes among them), read from /proc/<pid>/smaps_rollup a settle time after the map.
// Every run starts each program in a fresh home; the order rotates between runs.
//
//   startup_bench [--runs N] [--warmup N] [--settle SECONDS] [--title TITLE] [--keep-homes]
//
// --title names main's window title (the program's configured one by default); --warmup starts
// each program that many times unrecorded before the runs; --keep-homes leaves each run's home
// (the program's log, each program's output.txt) in place and names it.
//
// The program runs as the integration tests run it (no cloud session configured, no source to
// fetch runtimes from, the updater pointed at a closed loopback port where the build takes that
// setting; a release build asks its own endpoint, after main is shown), in two states:
//  - "ours": the runtimes folder as an installation leaves it (uv, Node.js and the client's own
//    Python under uv-python, its pip shims written by the first start). This is every start once
//    the runtimes are installed: the runtime gate answers from the file system and shows main.
//  - "ours-first": a runtimes folder without runtimes, as on a first start or where the system's
//    Python was found usable and none was installed: the gate's Python probe runs the `python3`
//    found on PATH, and main waits for its answer, so that series carries the machine's cost of
//    starting that Python.
// The runtimes folder lies beside the executable in an installation, not in the home, so one
// folder serves every start of a series.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

#include "support/proc_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto map_limit = std::chrono::seconds(60);
constexpr auto end_limit = std::chrono::seconds(10);

[[noreturn]] void die(std::string const& why) {
  fmt::print(stderr, "startup_bench: {}\n", why);
  std::exit(1);
}

using Env = std::map<std::string, std::string>;

Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Starts `argv` in a process group of its own (so that its whole tree can be ended at once), with
// standard output and error into `output` when given and `keep_fd` left open in the child.
pid_t spawn(std::vector<std::string> const& argv, Env const& env, std::optional<fs::path> output = {},
            int keep_fd = -1) {
  std::vector<std::string> env_strings;
  for (auto const& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto const& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out_fd = -1;
  if (output) {
    out_fd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) die(fmt::format("cannot open {}: {}", output->string(), std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) die(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::setpgid(0, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  if (out_fd >= 0) ::close(out_fd);
  return pid;
}

// Reads one line a helper writes to a pipe it was handed (its display number, its bus address).
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) die("a helper did not report within its limit");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("a helper ended before it reported");
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.pop_back();
  return line;
}

// A helper (the X server, the bus) started with a pipe it reports on; ended with the bench.
struct Helper {
  pid_t pid = -1;
  std::string reported;
  Helper(std::vector<std::string> argv, std::string const& fd_placeholder, Env const& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    for (auto& a : argv) {
      auto at = a.find(fd_placeholder);
      if (at != std::string::npos) a.replace(at, fd_placeholder.size(), std::to_string(fds[1]));
    }
    pid = spawn(argv, env, fs::path("/dev/null"), fds[1]);
    ::close(fds[1]);
    reported = read_line(fds[0], std::chrono::seconds(30));
    ::close(fds[0]);
  }
  ~Helper() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Helper(Helper const&) = delete;
  Helper& operator=(Helper const&) = delete;
};

fs::path fresh_home() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / fmt::format("norvel-startup-{:08x}{:08x}", rd(), rd());
  for (auto const* sub : {"", "config", "data", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

// The process tree below (and including) `root`.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (int pid : norvel::test::descendants(root)) tree.push_back(pid);
  return tree;
}

long pss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// The interpreter that `python3` on PATH runs, asked once before the runs (PATH may hold a
// launcher script in its place); nothing when there is none.
std::optional<fs::path> path_python() {
  FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r");
  if (!p) return std::nullopt;
  char buf[4096];
  std::string out;
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return fs::path(out);
}

std::optional<fs::path> on_path(std::string const& name) {
  char const* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string rest = path;
  for (std::size_t at = 0; at <= rest.size();) {
    auto colon = rest.find(':', at);
    auto dir = rest.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return std::nullopt;
}

// The runtimes folder an installation leaves on Linux: uv in python-executor/uv, Node.js in
// nodejs/bin, the client's Python in uv-python/cpython-3.11.*/bin. The start-up only looks for
// these files, so uv (not on this machine's PATH) is a stand-in script; Node.js and Python are
// links to the machine's own.
void lay_out_installed_runtimes(fs::path const& dir) {
  auto python = path_python();
  if (!python) die("no python3 on PATH to stand for the client's own Python");
  fs::create_directories(dir / "python-executor" / "uv");
  {
    std::ofstream uv(dir / "python-executor" / "uv" / "uv");
    uv << "#!/bin/sh\necho 'uv stand-in of the start-up benchmark' >&2\nexit 1\n";
  }
  fs::permissions(dir / "python-executor" / "uv" / "uv", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directories(dir / "nodejs" / "bin");
  if (auto node = on_path("node")) fs::create_symlink(*node, dir / "nodejs" / "bin" / "node");
  else die("no node on PATH to stand for the client's own Node.js");
  auto const bin = dir / "uv-python" / "cpython-3.11.14-linux-x86_64-gnu" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(*python, bin / "python3");
}

std::string comm(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

class XWatch {
 public:
  explicit XWatch(std::string const& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) die(fmt::format("cannot open display {}", display));
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    XSync(dpy_, False);
  }
  ~XWatch() { XCloseDisplay(dpy_); }
  XWatch(XWatch const&) = delete;
  XWatch& operator=(XWatch const&) = delete;

  // Drops what the previous program left in the queue.
  void drain() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }

  // Waits for a toplevel of `pid` titled `title` to be mapped; false when the limit ran out or
  // the process ended first.
  bool wait_mapped(pid_t pid, std::string const& title, Clock::time_point deadline, std::string& why) {
    int fd = ConnectionNumber(dpy_);
    while (Clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != MapNotify || e.xmap.override_redirect) continue;
        if (window_pid(e.xmap.window) == pid && window_title(e.xmap.window) == title) return true;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        why = fmt::format("the process ended before its window was mapped (status {:#x})", status);
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    why = "no window mapped within the limit";
    return false;
  }

 private:
  long window_pid(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }
  std::string window_title(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy_, w, net_wm_name_, 0, 1024, False, utf8_, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 8)
      title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return title;
  }

  Display* dpy_ = nullptr;
  Atom net_wm_pid_ = None, net_wm_name_ = None, utf8_ = None;
};

struct Sample {
  double map_ms = 0;
  long pss_kb = 0;
  std::size_t processes = 0;
  std::string names;
};

struct Subject {
  std::string name;
  std::vector<std::string> argv;  // {} placeholders: HOME for the home folder
  std::string title;
  Env extra_env;
  bool writes_page = false;
};

// Ends the tree of `pid`: SIGTERM to its group, the program's own orderly end, then SIGKILL to
// whatever of the group is left.
void end_tree(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + end_limit;
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) ended = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls a child's end
  }
  ::kill(-pid, SIGKILL);
  if (!ended) ::waitpid(pid, nullptr, 0);
  // The engine's processes leave once their parent is gone; the next run starts without them.
  auto gone = Clock::now() + end_limit;
  while (::kill(-pid, 0) == 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool keep_homes = false;

std::optional<Sample> run_once(Subject const& s, XWatch& x, Env const& base, std::chrono::milliseconds settle) {
  auto home = fresh_home();
  Env env = base;
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  for (auto const& [k, v] : s.extra_env) {
    auto value = v;
    if (auto at = value.find("{HOME}"); at != std::string::npos) value.replace(at, 6, home.string());
    env[k] = value;
  }
  std::vector<std::string> argv;
  for (auto a : s.argv) {
    if (auto at = a.find("{HOME}"); at != std::string::npos) a.replace(at, 6, home.string());
    argv.push_back(a);
  }
  if (s.writes_page) {
    std::ofstream(home / "page.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
           "<body><h1>A minimal window</h1><p>One web view showing one small local page.</p></body></html>\n";
  }

  x.drain();
  auto start = Clock::now();
  pid_t pid = spawn(argv, env, home / "output.txt");
  std::string why;
  std::optional<Sample> sample;
  if (x.wait_mapped(pid, s.title, start + map_limit, why)) {
    Sample got;
    got.map_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(settle);
    auto tree = process_tree(pid);
    std::map<std::string, int> by_name;
    for (auto p : tree) {
      got.pss_kb += pss_kb(p);
      ++by_name[comm(p)];
    }
    got.processes = tree.size();
    for (auto const& [n, c] : by_name) got.names += fmt::format("{}{}x{}", got.names.empty() ? "" : " ", c, n);
    sample = got;
    end_tree(pid);
  } else {
    end_tree(pid);
    std::ifstream in(home / "output.txt");
    std::string out((std::istreambuf_iterator<char>(in)), {});
    fmt::print(stderr, "{}: {}\n--- its output (last 2000 characters) ---\n{}\n", s.name, why,
               out.size() > 2000 ? out.substr(out.size() - 2000) : out);
  }
  std::error_code ec;
  if (keep_homes) fmt::print("  {} home kept: {}\n", s.name, home.string());
  else fs::remove_all(home, ec);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Stats {
  double median, min, max;
};
Stats stats(std::vector<double> const& v) {
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int warmups = 1;
  double settle_s = 10;
  std::string title = "PelMax";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die("missing value after " + a);
      return std::string(argv[++i]);
    };
    if (a == "--runs") runs = std::stoi(value());
    else if (a == "--warmup") warmups = std::stoi(value());
    else if (a == "--settle") settle_s = std::stod(value());
    else if (a == "--title") title = value();
    else if (a == "--keep-homes") keep_homes = true;
    else die("unknown argument " + a + " (use --runs N, --warmup N, --settle SECONDS, --title TITLE, --keep-homes)");
  }
  if (runs < 1) die("--runs must be at least 1");
  ::signal(SIGPIPE, SIG_IGN);

  Env base = current_env();
  base.erase("WAYLAND_DISPLAY");
  base["GDK_BACKEND"] = "x11";
  // Without it the first program of a series would start the bus's accessibility services and
  // the later ones find them running.
  base["NO_AT_BRIDGE"] = "1";
  Helper xvfb({"Xvfb", "-displayfd", "{FD}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"}, "{FD}",
              base);
  std::string display = ":" + xvfb.reported;
  base["DISPLAY"] = display;
  base.erase("XAUTHORITY");
  Helper bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={FD}"}, "{FD}", base);
  base["DBUS_SESSION_BUS_ADDRESS"] = bus.reported;
  XWatch x(display);

  auto stage = fs::temp_directory_path() / fmt::format("norvel-startup-stage-{}", ::getpid());
  fs::create_directories(stage / "no-runtimes");
  lay_out_installed_runtimes(stage / "installed");
  auto ours_env = [&](char const* runtimes) {
    return Env{{"NORVEL_RUNTIMES_DIR", (stage / runtimes).string()},
               {"NORVEL_RUNTIME_SOURCES", (stage / "no-sources.json").string()},
               {"NORVEL_UPDATER_ENDPOINT", "http://127.0.0.1:9"}};
  };
  std::vector<Subject> subjects = {
      {"ours", {NORVEL_PROGRAM}, title, ours_env("installed"), false},
      {"ours-first", {NORVEL_PROGRAM}, title, ours_env("no-runtimes"), false},
      {"minimal", {NORVEL_MINIMAL_WINDOW, "minimal window", "file://{HOME}/page.html"}, "minimal window", {}, true},
  };

  auto settle = std::chrono::milliseconds(static_cast<long>(settle_s * 1000));
  fmt::print("startup_bench: {} runs on display {}, PSS taken {:.1f} s after the map\n", runs, display, settle_s);
  // Unrecorded starts first, so that no recorded run pays for reading the libraries from disk.
  for (int w = 0; w < warmups; ++w) {
    for (auto const& s : subjects) {
      if (!run_once(s, x, base, std::chrono::milliseconds(500))) die(s.name + " did not start in the warm-up");
    }
  }
  std::map<std::string, std::vector<Sample>> samples;
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      auto const& s = subjects[(k + static_cast<std::size_t>(run)) % subjects.size()];
      auto got = run_once(s, x, base, settle);
      if (!got) {
        ++failed;
        continue;
      }
      fmt::print("run {} {:10} map {:8.1f} ms  PSS {:8.1f} MiB  {} processes: {}\n", run + 1, s.name, got->map_ms,
                 got->pss_kb / 1024.0, got->processes, got->names);
      std::fflush(stdout);
      samples[s.name].push_back(*got);
    }
  }
  std::error_code ec;
  fs::remove_all(stage, ec);
  if (failed || samples.size() != subjects.size()) {
    fmt::print(stderr, "startup_bench: {} of {} starts failed\n", failed, runs * subjects.size());
    return 1;
  }

  std::map<std::string, Stats> map_stats, pss_stats;
  for (auto const& [name, list] : samples) {
    std::vector<double> map_ms, pss;
    for (auto const& s : list) {
      map_ms.push_back(s.map_ms);
      pss.push_back(s.pss_kb / 1024.0);
    }
    map_stats[name] = stats(map_ms);
    pss_stats[name] = stats(pss);
    fmt::print("{:10} map median {:8.1f} ms (min {:.1f}, max {:.1f})  PSS median {:8.1f} MiB (min {:.1f}, max {:.1f})\n",
               name, map_stats[name].median, map_stats[name].min, map_stats[name].max, pss_stats[name].median,
               pss_stats[name].min, pss_stats[name].max);
  }
  for (auto const* ours : {"ours", "ours-first"}) {
    fmt::print("ratio {}/minimal: map {:.2f}x, PSS {:.2f}x (medians)\n", ours,
               map_stats[ours].median / map_stats["minimal"].median,
               pss_stats[ours].median / pss_stats["minimal"].median);
  }
  return 0;
}
