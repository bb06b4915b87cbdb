#include "shell/gtk/desktop_entry.hpp"

#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"
#include "shell/gtk/detail/gobject_ptr.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <memory>
#include <vector>

namespace norvel::shell {
namespace fs = std::filesystem;

namespace {

// Quoting of the Exec key: an argument with a reserved character goes in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash.
std::string exec_argument(std::string const& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (arg.find_first_of(reserved) == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct Ran {
  int status = 0;
  std::string out;
};

// A desktop's xdg-mime can hang (a stuck D-Bus call, a slow network home), so every run goes
// through coreutils' timeout, which kills the helper's whole process group at the limit.
constexpr int timed_out_status = 124;
constexpr int killed_status = 128 + 9;
constexpr int not_found_status = 127;

// The exit code of a normal exit, else -1.
int exit_status(int wait_status) {
  GError* error = nullptr;
  if (g_spawn_check_wait_status(wait_status, &error)) return 0;
  int code = error && error->domain == G_SPAWN_EXIT_ERROR ? error->code : -1;
  if (error) g_error_free(error);
  return code;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}.{:03}", limit.count() / 1000, limit.count() % 1000);
}

Result<Ran> run(std::vector<std::string> const& helper_argv, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"timeout", "-k", "1", seconds_text(limit)};
  argv.insert(argv.end(), helper_argv.begin(), helper_argv.end());
  std::vector<char*> args;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, &out, nullptr, &status, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot run {}: {}", helper_argv.front(), why);
  }
  std::unique_ptr<char, gtk::GFreeDeleter> owned(out);
  int const code = exit_status(status);
  if (code == timed_out_status || code == killed_status)
    return fail("{} did not answer within {} s and was stopped", helper_argv.front(), seconds_text(limit));
  if (code == not_found_status) return fail("cannot run {}: not found", helper_argv.front());
  Ran ran;
  ran.status = status;
  ran.out = out ? out : "";
  return ran;
}

bool exited_ok(int status) { return g_spawn_check_wait_status(status, nullptr) != FALSE; }

std::string mime_type(SchemeHandler const& h) { return "x-scheme-handler/" + h.scheme; }

Result<fs::path> applications_dir() {
  auto data = platform::local_app_data_dir();
  if (!data) return fail("the user's data folder is unknown");
  auto dir = *data / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create {}: {}", dir.string(), os_error(ec).message);
  return dir;
}

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// Saved through a temporary sibling and a rename.
Result<void> save_entry(KeyFile const& entry, fs::path const& file) {
  GError* error = nullptr;
  if (!g_key_file_save_to_file(entry.get(), file.c_str(), &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot write {}: {}", file.string(), why);
  }
  return ok();
}

}  // namespace

Result<fs::path> current_executable() {
  GError* error = nullptr;
  std::unique_ptr<char, gtk::GFreeDeleter> target(g_file_read_link("/proc/self/exe", &error));
  if (!target) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot find the program's executable: {}", why);
  }
  return fs::path(target.get());
}

Result<void> register_scheme_handler(SchemeHandler const& handler) {
  auto dir = applications_dir();
  if (!dir) return dir.error();
  KeyFile entry(g_key_file_new(), &g_key_file_free);
  constexpr char group[] = "Desktop Entry";
  g_key_file_set_string(entry.get(), group, "Type", "Application");
  g_key_file_set_string(entry.get(), group, "Name", handler.product_name.c_str());
  auto exec = exec_argument(handler.executable.string()) + " %u";
  g_key_file_set_string(entry.get(), group, "Exec", exec.c_str());
  g_key_file_set_string(entry.get(), group, "MimeType", (mime_type(handler) + ";").c_str());
  g_key_file_set_boolean(entry.get(), group, "NoDisplay", TRUE);
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  if (auto saved = save_entry(entry, *dir / handler.desktop_file_name); !saved) return saved;
  auto ran = run({"xdg-mime", "default", handler.desktop_file_name, mime_type(handler)}, handler.helper_limit);
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime did not accept {} as the handler of {}", handler.desktop_file_name,
                                           mime_type(handler));
  return ok();
}

Result<fs::path> install_launcher(LauncherEntry const& launcher) {
  auto const& icon = launcher.icon;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return fail("the program's icon is empty or malformed");
  }
  auto data = platform::local_app_data_dir();
  if (!data) return fail("the user's data folder is unknown");
  auto icon_dir = *data / fs::path(launcher.desktop_file_name).stem();
  if (auto made = common::create_private_dirs(icon_dir); !made)
    return fail("cannot create {}: {}", icon_dir.string(), made.error().message);
  auto icon_file = icon_dir / "icon.png";
  auto pixbuf = gtk::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), nullptr, nullptr));
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), icon_file.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot write {}: {}", icon_file.string(), why);
  }
  auto dir = applications_dir();
  if (!dir) return dir.error();
  KeyFile entry(g_key_file_new(), &g_key_file_free);
  constexpr char group[] = "Desktop Entry";
  g_key_file_set_string(entry.get(), group, "Type", "Application");
  g_key_file_set_string(entry.get(), group, "Name", launcher.product_name.c_str());
  g_key_file_set_string(entry.get(), group, "Exec", exec_argument(launcher.executable.string()).c_str());
  g_key_file_set_string(entry.get(), group, "Icon", icon_file.c_str());
  g_key_file_set_string(entry.get(), group, "StartupWMClass", launcher.wm_class.c_str());
  g_key_file_set_string(entry.get(), group, "Categories", "Utility;");
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  auto file = *dir / launcher.desktop_file_name;
  if (auto saved = save_entry(entry, file); !saved) return saved.error();
  return file;
}

Result<bool> scheme_handler_registered(SchemeHandler const& handler) {
  auto ran = run({"xdg-mime", "query", "default", mime_type(handler)}, handler.helper_limit);
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime could not tell the handler of {}", mime_type(handler));
  std::string_view answer = ran->out;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
  return answer == handler.desktop_file_name;
}

}  // namespace norvel::shell
