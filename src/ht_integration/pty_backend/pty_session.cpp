/*
 * Starts a shell on a pseudo terminal, sandboxed or not, and returns the handles its caller steers
 * it by. start_pty_session picks the mode; either way a child is opened, its keeper gets a thread
 * of its own, and spawn_session_io joins the child's streams to a reader thread and an actor task.
 * Reader and actor share one output buffer, and a callback on that buffer rings two bells at the
 * shell's prompts. Keeper and reader threads are detached, so a process-wide count stands in for
 * joining them: a caller that must outlast them waits for it to reach zero.
 */
#include "ht_integration/pty_backend/pty_session.hpp"

#include "common/debug_notation.hpp"
#include "common/fs_utils.hpp"
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "ht_integration/pty_backend/pty_actor.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"
#include "platform/thread_name.hpp"
#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace norvel::terminal {

namespace {

// Above this size the PATH log line gains a warning. Nothing is cut or refused: 30000 bytes add no
// warning, 30001 do, and PATH is passed on whole in both cases.
constexpr std::size_t kPathWarnBytes = 30000;

std::string debug_path(std::filesystem::path const& p) { return common::debug_text(p.string()); }

// Counts the detached threads. `live` is read and changed only under `mutex`; `changed` is
// signalled after a thread has subtracted itself.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

ThreadCount& thread_count() {
  static ThreadCount* count = new ThreadCount;  // never destroyed: threads may outlive statics
  return *count;
}

// std::thread reports a failed start as an exception; the callers want a value.
template <class F>
Result<void> start_detached(std::string name, F body) {
  auto& count = thread_count();
  {
    std::lock_guard lock(count.mutex);
    // Counted before the thread exists: if the thread counted itself, a wait begun right after
    // this call could see zero and return too early.
    ++count.live;
  }
  try {
    // The thread goes on using `count` after this function has returned, which works because the
    // object behind it is never freed.
    std::thread([name = std::move(name), body = std::move(body), &count]() mutable {
      platform::set_current_thread_name(name);
      {
        // What the body owns (streams, the child) is released before the thread counts as gone.
        F owned = std::move(body);
        owned();
      }
      {
        std::lock_guard lock(count.mutex);
        --count.live;
      }
      count.changed.notify_all();
    }).detach();
  } catch (std::system_error const& e) {
    // No thread came into being to subtract itself, so the one added above is taken back here;
    // otherwise every later wait would run to its timeout.
    std::lock_guard lock(count.mutex);
    --count.live;
    return os_error(e.code());
  }
  return ok();
}

}  // namespace

std::size_t live_session_threads() {
  auto& count = thread_count();
  std::lock_guard lock(count.mutex);
  return count.live;
}

// True once no counted thread is left, at once if there is none; false if some are still live at
// the timeout. A thread started during the wait counts too.
bool wait_for_session_threads(std::chrono::milliseconds timeout) {
  auto& count = thread_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, timeout, [&] { return count.live == 0; });
}

// The layers are written in turn and a later one replaces a name set earlier: the runtime PATH,
// the uv and configuration folders, the skills' variables, then config.env. So a PATH in
// config.env replaces the whole joined value rather than adding to it.
std::map<std::string, std::string> compose_session_env(PtySessionConfig const& config,
                                                       Neighbours const& n) {
  std::map<std::string, std::string> env;
  auto const entries = n.runtime_path_entries();
  if (!entries.empty()) {
    char const* sys = std::getenv("PATH");
    std::string const system_path = sys ? sys : "";
    std::string value;
    // Each entry is followed by a colon and goes ahead of the system's, so a runtime's program is
    // found first: /a/bin and /b/bin with a system PATH of /usr/bin give /a/bin:/b/bin:/usr/bin.
    for (auto const& e : entries) value += e.string() + ":";
    value += system_path;
    spdlog::info("[PTY_DIAG] PATH 注入: runtime条目数={}, 系统PATH长度={}, 合并后总长度={}{}",
                 entries.size(), system_path.size(), value.size(),
                 value.size() > kPathWarnBytes ? " ⚠ 警告：接近或超过 Win32 32767 字符上限！" : "");
    // Checked for the log alone; a folder that does not exist stays in the value.
    for (auto const& e : entries) {
      std::error_code ec;
      if (std::filesystem::exists(e, ec))
        spdlog::info("[PTY_DIAG] runtime PATH: {}  exists=true", debug_path(e));
      else
        spdlog::warn("[PTY_DIAG] ⚠ runtime 路径不存在: {}", debug_path(e));
    }
    env["PATH"] = value;
  } else {
    spdlog::info("[PTY_DIAG] 无 runtime PATH 需要注入");
  }
  if (auto uv_python = n.uv_python_dir()) {
    env["UV_PYTHON_INSTALL_DIR"] = uv_python->string();
    env["UV_PYTHON_PREFERENCE"] = "managed";
    env["UV_LINK_MODE"] = "copy";
    // The cache and tool folders need both lookups to succeed: without a uv Python folder the
    // runtimes folder is not even asked for.
    if (auto runtimes = n.runtimes_dir()) {
      env["UV_CACHE_DIR"] = (*runtimes / "uv-cache").string();
      env["UV_TOOL_DIR"] = (*runtimes / "uv-tools").string();
    }
  }
  if (auto dir = n.config_dir()) env["NORVEL_CONFIG_DIR"] = dir->string();
  auto const skills = n.load_skills_env();
  if (!skills.empty()) {
    // Names alone are collected for the log line, which leaves the values out.
    std::vector<std::string> names;
    for (auto const& [name, value] : skills) names.push_back(name);
    spdlog::info("[PTY_DIAG] skills env.json: 注入 {} 个环境变量: {}", skills.size(),
                 common::debug_list(names));
  } else {
    spdlog::info("[PTY_DIAG] skills env.json: 无额外环境变量");
  }
  for (auto const& [name, value] : skills) env[name] = value;
  for (auto const& [name, value] : config.env) env[name] = value;
  return env;
}

// The order matters: on_prompt is set before the reader thread starts, so the first prompt cannot
// come before there is a callback, and the actor is spawned only once that thread has started.
Result<SessionIo> spawn_session_io(std::unique_ptr<platform::ByteReader> output,
                                   std::unique_ptr<platform::ByteWriter> input,
                                   std::filesystem::path const& output_path,
                                   std::string command, std::unique_ptr<platform::ChildChannel> channel,
                                   SessionStartContext const& ctx, std::shared_ptr<OutputRecord> record) {
  // Reader and actor each hold a reference to the buffer. The callback stored in it receives it as
  // an argument, since a captured shared pointer would make the buffer own itself.
  auto buffer = std::make_shared<SharedOutputBuffer>(ctx.clock->steady_now());
  auto bell = std::make_shared<PromptBell>(ctx.runtime->executor());
  auto first_prompt = std::make_shared<PromptBell>(ctx.runtime->executor());
  // The run that waits owns one bell and the actor the other; the reader, which may outlive the
  // runtime, only rings them.
  // The run's bell brings the snapshot that ends its wait when the prompt says the command has
  // completed, taken as the prompt is recorded.
  buffer->on_prompt = [run = std::weak_ptr<PromptBell>(bell), actor = std::weak_ptr<PromptBell>(first_prompt),
                       clock = ctx.clock](SharedOutputBuffer& shared) {
    // Once the run has dropped its bell, lock() gives null and no snapshot is built. Until then
    // the bell rings at every call, with an empty snapshot when the command has not completed.
    if (auto b = run.lock()) {
      std::optional<StatusSnapshot> ended;
      {
        // snapshot_if_ended needs this lock held; the scope ends before the ring, so whatever the
        // ring wakes does not find the buffer still locked from here.
        std::lock_guard lock(shared.mutex);
        ended = snapshot_if_ended(shared.data, clock->steady_now());
      }
      b->ring(std::move(ended));
    }
    if (auto b = actor.lock()) b->ring();
  };
  auto [sender, receiver] = make_command_channel(ctx.runtime->executor());
  runtime::Clock* clock = ctx.clock;
  // The stream, channel and record move into the thread, but `buffer` is copied because the actor
  // needs it as well.
  auto started = start_detached(
      "pty-reader", [output = std::move(output), buffer, output_path, clock, channel = std::move(channel),
                     record = std::move(record)]() mutable {
        pty_reader_loop(std::move(output), std::move(buffer), output_path, *clock, std::move(channel),
                        std::move(record));
      });
  if (!started) return fail("Failed to spawn reader thread: {}", started.error().message);
  // Moving first_prompt leaves the actor's context with the only strong reference, so once that is
  // gone the callback skips the second ring.
  ActorContext actor_ctx{ctx.clock, &ctx.runtime->blocking(), ctx.timing, std::move(first_prompt)};
  (void)runtime::spawn(*ctx.runtime, "pty-actor",
                       pty_actor_loop(std::move(command), std::move(receiver), std::move(input),
                                      std::move(buffer), std::move(actor_ctx)));
  return SessionIo{std::move(sender), std::move(bell)};
}

Result<PtySession> start_normal_session(PtySessionConfig const& config, SessionStartContext const& ctx) {
  std::error_code ec;
  // This check and those on the working folder only feed the log. The start goes on whatever they
  // find, and open_pty_child gives the verdict.
  if (std::filesystem::exists(ctx.shell, ec))
    spdlog::info("[PTY_DIAG] cmd.exe 存在: {}", debug_path(ctx.shell));
  else
    spdlog::warn("[PTY_DIAG] ⚠ cmd.exe 不存在或无法访问: {}", debug_path(ctx.shell));
  if (config.cwd) {
    bool const exists = std::filesystem::exists(*config.cwd, ec);
    bool const is_dir = exists && std::filesystem::is_directory(*config.cwd, ec);
    spdlog::info("[PTY_DIAG] cwd={}, exists={}, is_dir={}", common::debug_text(*config.cwd),
                 exists, is_dir);
    if (!(exists && is_dir))
      spdlog::warn("[PTY_DIAG] ⚠ cwd 不存在或不是目录，可能导致 CreateProcessW error 87");
  } else {
    spdlog::info("[PTY_DIAG] cwd=None（未指定工作目录）");
  }
  auto env = compose_session_env(config, *ctx.neighbours);
  // A TERM set by the skills or by config.env is kept, while the prompt variables below overwrite
  // any of the same name: the prompt reports depend on them.
  env.try_emplace("TERM", kSessionTerm);
  for (auto& [name, value] : shell_prompt_env()) env[name] = std::move(value);

  auto open_failed = [](std::string const& why) {
    spdlog::error(
        "[PTY_DIAG] ✘ WinPtyDirect::open 失败: {}\n  → 请检查上方 [PTY_DIAG] 日志：\n  → 1. cwd "
        "是否存在且为普通目录\n  → 2. PATH 总长度是否超过 32767 字符\n  → 3. cmd.exe 是否可访问\n  → "
        "4. 是否有杀毒/EDR 软件拦截 cmd.exe 启动",
        why);
    return fail("Failed to create direct PTY: {}", why);
  };
  platform::PtyOpenRequest request;
  request.rows = config.rows;
  request.cols = config.cols;
  request.program = ctx.shell;
  // No start-up file at all (neither the user's nor the system's): the session's environment
  // sets the prompt. Without line editing the shell reads plain lines: nothing it is sent is
  // completed or edited.
  request.args = {"--noprofile", "--norc", "--noediting", "-i"};
  request.cwd = config.cwd;
  request.env = std::move(env);
  request.channel = true;
  // Nothing the session runs, the user's own processes, can trace the shell or take its channel.
  request.sealed_program = true;
  auto child = platform::open_pty_child(request);
  if (!child) return open_failed(child.error().message);

  // The streams, the kill handle and the channel must all be taken before the child is moved into
  // the keeper's thread; after that *child is empty.
  auto reader = (*child)->take_reader();
  if (!reader) return fail("winpty_direct take_reader returned None");
  auto writer = (*child)->take_writer();
  if (!writer) return fail("winpty_direct take_writer returned None");
  auto kill_handle = (*child)->process_tree();
  auto channel = (*child)->take_channel();

  auto kept = start_detached("pty-keeper-windirect", [child = std::move(*child)]() mutable {
    // Blocks the keeper's thread until the shell exits, and the child object is released only
    // then. The exit code goes to the log and nowhere else.
    std::uint32_t const code = child->wait_exit();
    spdlog::debug("[PTY_KEEPER] Windows direct child exited with code={}", code);
  });
  if (!kept) return fail("Failed to spawn keeper thread: {}", kept.error().message);

  auto io = spawn_session_io(std::move(reader), std::move(writer), config.output_path,
                             config.command, std::move(channel), ctx, config.output_record);
  // The one failure passed on here is a reader thread that did not start; the keeper thread has
  // already been started and counted by then.
  if (!io) return io.error();
  return PtySession{std::move(io->commands), std::move(kill_handle), std::move(io->prompt_bell)};
}

// The presence of sandbox_dir alone chooses the mode.
Result<PtySession> start_pty_session(PtySessionConfig const& config, SessionStartContext const& ctx) {
  if (!config.sandbox_dir) {
    spdlog::info("[PTY_SESSION] ★ NORMAL 普通模式: cmd=\"{}\"", config.command);
    return start_normal_session(config, ctx);
  }
  spdlog::info("[PTY_SESSION] ★ SANDBOX 模式: workdir={}, cmd=\"{}\"", debug_path(*config.sandbox_dir),
               config.command);
  // A sandboxed shell is given config.env without the layers of compose_session_env: no runtime
  // PATH, uv folders, configuration folder or skills' variables are added here.
  std::map<std::string, std::string> env = config.env;
  env.try_emplace("TERM", kSessionTerm);
  for (auto& [name, value] : shell_prompt_env()) env[name] = std::move(value);
  SandboxSpawnRequest request{*config.sandbox_dir, config.flow_id, config.cwd, std::move(env),
                              config.cols, config.rows};
  // The command goes in here, and the actor is later given the returned command_text to type, not
  // config.command.
  auto child = ctx.neighbours->spawn_in_appcontainer(std::move(request), config.command);
  if (!child) return fail("AppContainer backend failed: {}", child.error().message);
  // The session holds the only reference: dropping it ends the sandboxed tree.
  auto kill_handle = std::move(child->process);
  // The keeper may be empty; its thread then ends at once.
  auto kept = start_detached("pty-keeper-sandbox", [keeper = std::move(child->keeper)] {
    if (keeper) keeper();
  });
  if (!kept) return fail("Failed to spawn keeper thread: {}", kept.error().message);
  auto io = spawn_session_io(std::move(child->output), std::move(child->input),
                             config.output_path, std::move(child->command_text), std::move(child->channel), ctx,
                             config.output_record);
  if (!io) return io.error();
  return PtySession{std::move(io->commands), std::move(kill_handle), std::move(io->prompt_bell)};
}

}  // namespace norvel::terminal
