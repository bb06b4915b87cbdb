#include "shell/gtk/desktop_entry.hpp"

#include "platform/known_folders.hpp"
#include "shell/gtk/detail/gobject_ptr.hpp"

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

Result<Ran> run(std::vector<std::string> const& argv) {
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
    return fail("cannot run {}: {}", argv.front(), why);
  }
  std::unique_ptr<char, gtk::GFreeDeleter> owned(out);
  Ran ran;
  ran.status = status;
  ran.out = out ? out : "";
  return ran;
}

bool exited_ok(int status) { return g_spawn_check_wait_status(status, nullptr) != FALSE; }

std::string mime_type(SchemeHandler const& h) { return "x-scheme-handler/" + h.scheme; }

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
  auto data = platform::local_app_data_dir();
  if (!data) return fail("the user's data folder is unknown");
  auto dir = *data / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create {}: {}", dir.string(), os_error(ec).message);

  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(g_key_file_new(), &g_key_file_free);
  constexpr char group[] = "Desktop Entry";
  g_key_file_set_string(entry.get(), group, "Type", "Application");
  g_key_file_set_string(entry.get(), group, "Name", handler.product_name.c_str());
  auto exec = exec_argument(handler.executable.string()) + " %u";
  g_key_file_set_string(entry.get(), group, "Exec", exec.c_str());
  g_key_file_set_string(entry.get(), group, "MimeType", (mime_type(handler) + ";").c_str());
  g_key_file_set_boolean(entry.get(), group, "NoDisplay", TRUE);
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  auto file = dir / handler.desktop_file_name;
  GError* error = nullptr;
  // Saved through a temporary sibling and a rename.
  if (!g_key_file_save_to_file(entry.get(), file.c_str(), &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot write {}: {}", file.string(), why);
  }
  auto ran = run({"xdg-mime", "default", handler.desktop_file_name, mime_type(handler)});
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime did not accept {} as the handler of {}", handler.desktop_file_name,
                                           mime_type(handler));
  return ok();
}

Result<bool> scheme_handler_registered(SchemeHandler const& handler) {
  auto ran = run({"xdg-mime", "query", "default", mime_type(handler)});
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime could not tell the handler of {}", mime_type(handler));
  std::string_view answer = ran->out;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
  return answer == handler.desktop_file_name;
}

}  // namespace norvel::shell
