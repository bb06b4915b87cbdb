// Known folders from the XDG base-directory and user-dirs conventions.
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace norvel::platform {
namespace {

namespace fs = std::filesystem;

// The base-directory rules treat an empty or relative value as unset.
std::optional<fs::path> absolute_env(char const* name) {
  char const* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_from_env() { return absolute_env("HOME"); }

// Falls back to HOME when the variable is unset, empty or relative. The password database is not
// asked here, unlike in profile_dir, so without a usable HOME there is no result.
std::optional<fs::path> xdg_or_home(char const* var, fs::path const& under_home) {
  if (auto p = absolute_env(var)) return p;
  if (auto home = home_from_env()) return *home / under_home;
  return std::nullopt;
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", shell-quoted in double quotes.
std::optional<fs::path> parse_user_dir_value(std::string_view raw, fs::path const& home) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string text;
  bool closed = false;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash takes the next character literally, so an escaped quote does not end the value.
    if (c == '\\' && i + 1 < raw.size()) {
      text += raw[++i];
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text += c;
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_var = "$HOME";
  if (text.starts_with(home_var)) {
    std::string_view rest = std::string_view(text).substr(home_var.size());
    // The name must end here: "$HOMEX/Docs" leaves "X/Docs" and is refused, as it names another
    // variable.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;  // pointing at $HOME disables the folder
    // The leading slashes had to go first, since appending an absolute path would replace home
    // instead of extending it.
    return home / fs::path(rest);
  }
  if (text.empty() || text.front() != '/') return std::nullopt;
  fs::path p(text);
  // Home written out in full disables the folder too. The comparison is on text alone, so
  // "/home/./u" equals "/home/u", but links are not resolved.
  if (p.lexically_normal() == home.lexically_normal()) return std::nullopt;
  return p;
}

// Cuts the codeset and modifier and turns underscores into hyphens: "de_DE.UTF-8@euro" becomes
// "de-DE".
std::string language_name(std::string_view entry) {
  std::size_t cut = entry.find_first_of(".@");
  std::string name(entry.substr(0, cut));
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

bool is_c_locale(std::string_view name) { return name == "C" || name == "POSIX"; }

// The first variable that is not empty wins, so LC_ALL overrides LC_MESSAGES, and that overrides
// LANG.
std::string message_locale() {
  for (char const* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Duplicates are judged after the cut, so "de_DE.UTF-8" and "de_DE" give one entry, at the place
// of the first.
void add_language(std::vector<std::string>& out, std::string_view entry) {
  if (entry.empty()) return;
  std::string name = language_name(entry);
  if (name.empty() || is_c_locale(name)) return;
  for (auto const& existing : out)
    if (existing == name) return;
  out.push_back(std::move(name));
}

}  // namespace

std::optional<fs::path> roaming_app_data_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> local_app_data_dir() {
  return xdg_or_home("XDG_DATA_HOME", fs::path(".local") / "share");
}

std::optional<fs::path> documents_dir() {
  auto config = roaming_app_data_dir();
  auto home = profile_dir();
  if (!config || !home) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
  // Each matching line overwrites this, so a last value that is refused clears an earlier good
  // one.
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (!view.starts_with(key)) continue;
    // A later assignment wins, as when the file is sourced by a shell.
    found = parse_user_dir_value(view.substr(key.size()), *home);
  }
  return found;
}

std::optional<fs::path> profile_dir() {
  if (auto home = home_from_env()) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit, hence the default size.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, which from
  // 16384 bytes takes six rounds.
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // A user without an entry is reported as rc 0 with a null result, so both are checked.
  if (rc != 0 || result == nullptr) return std::nullopt;
  if (result->pw_dir == nullptr || result->pw_dir[0] != '/') return std::nullopt;
  // pw_dir points into the local buffer; the path copies it before the buffer goes.
  return fs::path(result->pw_dir);
}

fs::path temp_dir() {
  if (auto p = absolute_env("TMPDIR")) return *p;
  return "/tmp";
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  std::string locale = message_locale();
  if (locale.empty() || is_c_locale(locale)) return out;
  if (char const* language = std::getenv("LANGUAGE"); language != nullptr) {
    std::string_view rest(language);
    // Order is preference: "de_AT:de::en" gives de-AT, de, en, the empty part being skipped.
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      add_language(out, rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The locale itself counts only when LANGUAGE gave nothing. "C.UTF-8" passes the check above but
  // is cut to "C" here and dropped, leaving the list empty.
  if (out.empty()) add_language(out, locale);
  return out;
}

}  // namespace norvel::platform
