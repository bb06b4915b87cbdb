/*
 * Ties the program into a Linux desktop by writing .desktop entries and icons under the user's
 * data folder and by calling xdg-mime. Registering a scheme handler saves a hidden entry first and
 * then makes it the default for the scheme, while the launcher stores its icon first and then the
 * entry that names it. Helper runs share one function that puts a time limit on them. Failures
 * come back as messages, and files written before a failure stay in place.
 */
#include "shell/gtk/desktop_entry.hpp"

#include "common/fs_utils.hpp"
#include "platform/known_folders.hpp"
#include "shell/gtk/detail/gobject_ptr.hpp"
#include "shell/gtk/detail/spawn_setup.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace norvel::shell {
namespace fs = std::filesystem;

namespace {

// Quoting of the Exec key: an argument with a reserved character goes in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash.
std::string exec_argument(std::string const& arg) {
  // A path such as /opt/My App/run comes back as "/opt/My App/run" in double quotes, while one
  // without reserved characters is returned as it is.
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (arg.find_first_of(reserved) == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// `status` is the raw wait status from g_spawn_sync, not an exit code; exited_ok() reads it.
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

// The milliseconds are padded to three digits because they are a decimal fraction: 1050 ms must
// become "1.050", as "1.50" would be half a second over. The limit must be above zero, since
// timeout takes a duration of 0 as no limit.
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}.{:03}", limit.count() / 1000, limit.count() % 1000);
}

// Runs a helper to its end, blocking the caller, and returns its output. A helper that ran and
// failed with some other exit code is not an error here, so callers must test the status with
// exited_ok().
Result<Ran> run(std::vector<std::string> const& helper_argv, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"timeout", "-k", "1", seconds_text(limit)};
  argv.insert(argv.end(), helper_argv.begin(), helper_argv.end());
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn is
  // done; the null after them ends the list.
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
  // The setup function runs in the child between fork and exec, because a mask of blocked signals
  // is inherited by the new program.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, gtk::unblock_all_signals, nullptr, &out, nullptr, &status,
                    &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot run {}: {}", helper_argv.front(), why);
  }
  // Takes ownership before the checks below, so their early returns free the output as well.
  std::unique_ptr<char, gtk::GFreeDeleter> owned(out);
  int const code = exit_status(status);
  if (code == timed_out_status || code == killed_status)
    return fail("{} did not answer within {} s and was stopped", helper_argv.front(), seconds_text(limit));
  // The spawn itself worked here, so it is timeout that reports that it could not find the helper.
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

// Saved through a temporary sibling and a rename, readable by the user alone.
Result<void> save_entry(KeyFile const& entry, fs::path const& file) {
  gsize length = 0;
  std::unique_ptr<char, gtk::GFreeDeleter> text(g_key_file_to_data(entry.get(), &length, nullptr));
  if (!text) return fail("cannot write {}: the entry cannot be written out", file.string());
  if (auto saved = common::write_file_atomic(file, std::string_view(text.get(), length)); !saved)
    return fail("cannot write {}: {}", file.string(), saved.error().message);
  return ok();
}

// The files xdg-mime may rewrite with its own mode: the user's default applications.
std::vector<fs::path> mime_default_files() {
  // A folder that is unknown is left out, so the list may be empty.
  std::vector<fs::path> out;
  if (auto config = platform::roaming_app_data_dir()) out.push_back(*config / "mimeapps.list");
  if (auto data = platform::local_app_data_dir()) out.push_back(*data / "applications" / "mimeapps.list");
  return out;
}

// xdg-mime writes a new file with the shell's umask: one it made is kept private, and one that
// was there keeps the mode its user gave it.
class MimeDefaultModes {
 public:
  // Must be constructed before xdg-mime runs, because it records which files exist and with what
  // mode. A missing file, or one that is not a regular file, is recorded without a mode.
  MimeDefaultModes() {
    for (auto const& f : mime_default_files()) {
      std::error_code ec;
      auto st = fs::symlink_status(f, ec);
      before_.push_back({f, !ec && fs::is_regular_file(st) ? std::optional(st.permissions()) : std::nullopt});
    }
  }
  void restore() const {
    for (auto const& [file, mode] : before_) {
      std::error_code ec;
      auto st = fs::symlink_status(file, ec);
      // fs::permissions follows links, so anything but a regular file is skipped; otherwise the
      // mode of a link's target would change.
      if (ec || !fs::is_regular_file(st)) continue;
      // A file that had mode 0644 gets 0644 back, and one without a recorded mode becomes private.
      // Errors are ignored, so they do not change the result of the registration.
      fs::permissions(file, mode.value_or(common::kPrivateFile), fs::perm_options::replace, ec);
    }
  }

 private:
  std::vector<std::pair<fs::path, std::optional<fs::perms>>> before_;
};

// Reads a little-endian number; the bytes 00 01 give 256. The casts to an unsigned byte keep
// values from 0x80 up from being sign-extended where char is signed. The caller must make sure
// that the bytes exist: two here, four for le32.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Files each image by its size in the hicolor theme, for instance
// icons/hicolor/256x256/apps/<name>.png, where a desktop finds it by the bare name.
Result<void> write_large_icons(std::vector<PngIcon> const& icons, fs::path const& data, std::string const& name) {
  for (auto const& icon : icons) {
    auto dir = data / "icons" / "hicolor" / fmt::format("{0}x{0}", icon.size) / "apps";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot create {}: {}", dir.string(), os_error(ec).message);
    if (auto written = common::write_file_atomic(dir / (name + ".png"), icon.png); !written)
      return fail("cannot write the {} px icon: {}", icon.size, written.error().message);
  }
  return ok();
}

}  // namespace

Result<fs::path> current_executable() {
  // On Linux this link leads to the running binary whatever name or relative path it was started
  // with.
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
  // The %u stands for the address being opened. It is added after the quoting because field codes
  // are not allowed inside a quoted argument.
  auto exec = exec_argument(handler.executable.string()) + " %u";
  // GLib adds the key file's own escaping on top of the quoting: /opt/a$b is quoted as "/opt/a\$b"
  // and stands in the file as "/opt/a\\$b".
  g_key_file_set_string(entry.get(), group, "Exec", exec.c_str());
  g_key_file_set_string(entry.get(), group, "MimeType", (mime_type(handler) + ";").c_str());
  // Keeps this entry out of the menus; install_launcher() writes the visible one.
  g_key_file_set_boolean(entry.get(), group, "NoDisplay", TRUE);
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  // Saved before xdg-mime runs, which is given only the entry's file name.
  if (auto saved = save_entry(entry, *dir / handler.desktop_file_name); !saved) return saved;
  MimeDefaultModes modes;
  auto ran = run({"xdg-mime", "default", handler.desktop_file_name, mime_type(handler)}, handler.helper_limit);
  // Comes before the result is looked at, so the modes are also put back after a helper that
  // failed or was stopped.
  modes.restore();
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime did not accept {} as the handler of {}", handler.desktop_file_name,
                                           mime_type(handler));
  return ok();
}

// Large icons go into the icon theme and are named by the stem alone; without them the single RGBA
// icon is saved as a PNG and named by its full path. An "app.desktop" file gives the stem "app".
Result<fs::path> install_launcher(LauncherEntry const& launcher) {
  auto data = platform::local_app_data_dir();
  if (!data) return fail("the user's data folder is unknown");
  auto const stem = fs::path(launcher.desktop_file_name).stem().string();
  std::string icon_key;
  if (!launcher.large_icons.empty()) {
    if (auto written = write_large_icons(launcher.large_icons, *data, stem); !written) return written.error();
    icon_key = stem;
  } else {
    auto const& icon = launcher.icon;
    // The pixbuf is given no buffer length, so the size must match exactly: 32 by 32 needs 4096
    // bytes. Widening the width first keeps the product from wrapping in 32 bits.
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
      return fail("the program's icon is empty or malformed");
    }
    auto icon_dir = *data / stem;
    if (auto made = common::create_private_dirs(icon_dir); !made)
      return fail("cannot create {}: {}", icon_dir.string(), made.error().message);
    auto icon_file = icon_dir / "icon.png";
    // The pixbuf borrows the pixels and does not free them, so the launcher's icon must stay alive
    // until the PNG has been made. A row is width * 4 bytes without padding.
    auto pixbuf = gtk::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr));
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &png_size, "png", &error, nullptr)) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("cannot write {}: {}", icon_file.string(), why);
    }
    std::unique_ptr<char, gtk::GFreeDeleter> owned(png);
    if (auto written = common::write_file_atomic(icon_file, std::string_view(png, png_size)); !written)
      return fail("cannot write {}: {}", icon_file.string(), written.error().message);
    icon_key = icon_file.string();
  }
  // The icon is in place by now, so a saved entry does not name an icon that failed to be written.
  auto dir = applications_dir();
  if (!dir) return dir.error();
  KeyFile entry(g_key_file_new(), &g_key_file_free);
  constexpr char group[] = "Desktop Entry";
  g_key_file_set_string(entry.get(), group, "Type", "Application");
  g_key_file_set_string(entry.get(), group, "Name", launcher.product_name.c_str());
  g_key_file_set_string(entry.get(), group, "Exec", exec_argument(launcher.executable.string()).c_str());
  g_key_file_set_string(entry.get(), group, "Icon", icon_key.c_str());
  // Lets the desktop match the program's open windows to this entry by their window class.
  g_key_file_set_string(entry.get(), group, "StartupWMClass", launcher.wm_class.c_str());
  g_key_file_set_string(entry.get(), group, "Categories", "Utility;");
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  auto file = *dir / launcher.desktop_file_name;
  if (auto saved = save_entry(entry, file); !saved) return saved.error();
  return file;
}

// Walks the directory of an ICO file, a 6-byte header followed by 16-byte entries, and copies out
// the PNG images of at least min_size, largest first. Input that is not an icon file gives an
// empty list.
std::vector<PngIcon> png_icons_of_ico(std::string_view ico, int min_size) {
  std::vector<PngIcon> out;
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return out;
  std::size_t const count = le16(ico, 4);
  static constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t const at = 6 + i * 16;
    // The third entry starts at 6 + 2 * 16 = 38 and needs 54 bytes in all; a directory cut short
    // ends the walk but keeps the images found so far.
    if (at + 16 > ico.size()) break;
    // The width is a single byte, in which 0 stands for 256.
    int const side = std::uint8_t(ico[at]) == 0 ? 256 : std::uint8_t(ico[at]);
    std::size_t const size = le32(ico, at + 8), offset = le32(ico, at + 12);
    // The offset is tested first so that the subtraction cannot wrap. In a 100-byte file, offset
    // 90 with size 20 is skipped, as only 10 bytes remain.
    if (side < min_size || offset > ico.size() || size > ico.size() - offset) continue;
    auto image = ico.substr(offset, size);
    // Entries may also hold bitmaps without a PNG signature, and these are passed over.
    if (image.substr(0, png_signature.size()) != png_signature) continue;
    out.push_back({side, std::string(image)});
  }
  // Images of equal size keep their order in the file.
  std::stable_sort(out.begin(), out.end(), [](PngIcon const& a, PngIcon const& b) { return a.size > b.size; });
  return out;
}

// Asks xdg-mime for the current default and compares it with the handler's entry name. False means
// that another handler or none is set, while an error means that the question could not be
// answered.
Result<bool> scheme_handler_registered(SchemeHandler const& handler) {
  auto ran = run({"xdg-mime", "query", "default", mime_type(handler)}, handler.helper_limit);
  if (!ran) return ran.error();
  if (!exited_ok(ran->status)) return fail("xdg-mime could not tell the handler of {}", mime_type(handler));
  // The helper ends its answer with a newline, which would make the comparison below fail.
  std::string_view answer = ran->out;
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
  return answer == handler.desktop_file_name;
}

}  // namespace norvel::shell
