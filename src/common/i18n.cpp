/*
 * Keeps the chosen interface language in a small JSON file and works out which language to start
 * with. Saving checks the locale, makes the folder, then replaces the file. Reading repeats the
 * locale check, because the file may have been changed by other means. The start-up choice tries
 * the file, then the first system language, then a fixed default, and a source that fails gives
 * way to the next instead of reporting an error.
 */
#include "common/i18n.hpp"

#include "common/config.hpp"
#include "common/debug_notation.hpp"
#include "common/fs_utils.hpp"
#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "common/records/lang_file.hpp"
#include "common/settings.hpp"
#include "platform/known_folders.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace norvel::common {

namespace fs = std::filesystem;

bool is_supported_locale(std::string_view locale) {
  return std::find(supported_locales.begin(), supported_locales.end(), locale) != supported_locales.end();
}

std::optional<fs::path> lang_file_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "lang.json";
}

Result<void> save_locale(std::string_view locale) {
  // Checked before any folder or file is touched, so a refused locale leaves the earlier choice in
  // place.
  if (!is_supported_locale(locale)) {
    return fail("Unsupported locale '{}', allowed: {}", locale,
                debug_list({supported_locales.begin(), supported_locales.end()}));
  }
  auto path = lang_file_path();
  if (!path) return fail("Cannot determine config dir for lang.json");
  if (auto made = create_private_dirs(path->parent_path()); !made)
    return fail("create config dir failed: {}", made.error().message);
  std::string const text = to_pretty_text(OrderedJson(LangFile{std::string(locale)}));
  if (auto r = replace_store_file(*path, text, check_json_text<LangFile>); !r) {
    return fail("write lang.json failed: {}", r.error().message);
  }
  spdlog::info("[i18n] set_locale persisted: {}", locale);
  return ok();
}

std::optional<std::string> read_saved_locale() {
  auto path = lang_file_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  auto const st = fs::status(*path, ec);
  // A missing file is the normal state before the first choice, so it gives no value without a
  // warning.
  if (ec || !fs::exists(st)) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) {
    spdlog::warn("[i18n] lang.json read failed: {}, ignoring", text.error().message);
    return std::nullopt;
  }
  auto parsed = read_json_text<LangFile>(*text);
  if (!parsed) {
    spdlog::warn("[i18n] lang.json parse failed: {}, ignoring", parsed.error().message);
    return std::nullopt;
  }
  // A well-formed file can still name another language, such as "fr-FR"; without this check
  // get_initial_locale could return it.
  if (!is_supported_locale(parsed->locale)) {
    spdlog::warn("[i18n] lang.json contains unsupported locale '{}', ignoring", parsed->locale);
    return std::nullopt;
  }
  return parsed->locale;
}

std::string get_initial_locale() {
  if (auto saved = read_saved_locale()) {
    spdlog::debug("[i18n] get_initial_locale: from lang.json = {}", *saved);
    return *saved;
  }
  auto const languages = platform::preferred_ui_languages();
  if (!languages.empty()) {
    // Only the first language counts: a list of "fr-FR", "en-US" ends in the region default, not
    // in English.
    std::string const& name = languages.front();
    std::string lower = name;
    // Lowers ASCII letters only, so the result does not depend on the C locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::optional<std::string> result;
    // The prefix takes in the whole family: "zh-TW" becomes "zh-CN", and "en-GB" becomes "en-US".
    if (lower.starts_with("zh")) result = "zh-CN";
    else if (lower.starts_with("en")) result = "en-US";
    if (result) {
      spdlog::debug("[i18n] get_initial_locale: from OS '{}' -> {}", name, *result);
      return *result;
    }
    spdlog::debug("[i18n] get_initial_locale: OS '{}' not in zh/en family, falling back", name);
  }
  spdlog::debug("[i18n] get_initial_locale: from region default = {}", settings::region_default_locale);
  return std::string(settings::region_default_locale);
}

std::string tray_label(std::string_view item_id, std::string_view locale) {
  bool const chinese = locale == "zh-CN";
  if (item_id == "open_main") return chinese ? "打开主窗口" : "Open Main Window";
  if (item_id == "quit") return chinese ? "退出" : "Quit";
  spdlog::warn("[i18n] tray_label unknown key '{}', returning literal", item_id);
  return "?";
}

Result<void> set_locale_cmd(std::string_view locale) { return save_locale(locale); }

std::string get_initial_locale_cmd() { return get_initial_locale(); }

}  // namespace norvel::common
