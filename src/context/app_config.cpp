/*
 * Turns the JSON application configuration into an AppConfiguration, or into one error naming the
 * first problem found. parse_app_configuration walks the document through a Reader, which copies
 * members into the struct and remembers its first failure, so the walk runs straight through and
 * is judged once at the end. Checks that go beyond a member's JSON type follow only then: version
 * syntax, URL syntax, distinct window labels. parse_semver works on a string alone and cuts it
 * from the right, build metadata first.
 */
#include "context/app_config.hpp"

#include "common/url.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <charconv>

namespace norvel::context {
namespace {

using nlohmann::json;

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// from_chars accepts no sign here, and the end check rejects trailing characters. A value above
// the 64-bit range, such as 18446744073709551616, sets ec and fails too. The parameter "whole"
// serves only the error messages.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view whole) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return fail("invalid version `{}`: numbers must be decimal without leading zeros", whole);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return fail("invalid version `{}`: `{}` is not a number", whole, part);
  }
  return value;
}

// Walks the dot-separated identifiers; an empty one fails, so "a..b" and "a." are refused. With
// numeric_no_leading_zero set, "rc.01" fails on "01", while "0" and "01a" pass.
bool valid_identifiers(std::string_view list, bool numeric_no_leading_zero) {
  if (list.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = list.find('.', start);
    auto id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    if (numeric_no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Reads typed members with a sticky failure: after the first bad() call member() returns null, so
// later reads leave their targets alone and callers need no check after each one.
struct Reader {
  std::string_view where;
  Error error = fail("");
  bool failed = false;

  json const* member(json const& obj, char const* key, bool required) {
    if (failed) return nullptr;
    if (!obj.is_object()) return bad("{}: expected an object", where), nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (required) bad("{}: missing `{}`", where, key);
      return nullptr;
    }
    // Points into the caller's document, which has to outlive the pointer.
    return &*it;
  }
  template <class... A>
  void bad(fmt::format_string<A...> f, A&&... a) {
    if (!failed) error = fail(f, std::forward<A>(a)...);
    failed = true;
  }
  void text(json const& obj, char const* key, std::string& out, bool required = true) {
    if (auto* v = member(obj, key, required)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad("{}: `{}` must be a string", where, key);
    }
  }
  // An absent member keeps the default already in "out"; an explicit null counts as present and is
  // rejected.
  void flag(json const& obj, char const* key, bool& out) {
    if (auto* v = member(obj, key, false)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad("{}: `{}` must be a boolean", where, key);
    }
  }
  void number(json const& obj, char const* key, double& out) {
    if (auto* v = member(obj, key, false)) {
      if (v->is_number()) out = v->get<double>();
      else bad("{}: `{}` must be a number", where, key);
    }
  }
  // On a wrong type the other overload records the failure and "out" becomes 0; that value goes no
  // further, because parse_app_configuration then returns the error instead of the configuration.
  void number(json const& obj, char const* key, std::optional<double>& out) {
    double d = 0;
    if (member(obj, key, false)) {
      number(obj, key, d);
      out = d;
    }
  }
  void texts(json const& obj, char const* key, std::vector<std::string>& out) {
    if (auto* v = member(obj, key, true)) {
      if (!v->is_array()) return bad("{}: `{}` must be an array of strings", where, key);
      for (auto const& e : *v) {
        if (!e.is_string()) return bad("{}: `{}` must be an array of strings", where, key);
        out.push_back(e.get<std::string>());
      }
    }
  }
};

}  // namespace

std::string SemVer::to_string() const {
  auto s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto core = text;
  // The build part goes first because it may itself hold a "-": in "1.2.3+a-b" a search for the
  // dash first would take "b" for a pre-release. "1.2.3-rc.1+b5" gives build "b5", then pre
  // "rc.1", leaving "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid version `{}`: bad build metadata", text);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail("invalid version `{}`: bad pre-release", text);
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return fail("invalid version `{}`: expected major.minor.patch", text);
  }
  auto major = parse_number(core.substr(0, d1), text);
  if (!major) return major.error();
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), text);
  if (!minor) return minor.error();
  auto patch = parse_number(core.substr(d2 + 1), text);
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<AppConfiguration> parse_app_configuration(std::string_view json_text) {
  // With exceptions turned off, a syntax error yields a discarded value.
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return fail("app configuration: not valid JSON");
  AppConfiguration cfg;
  Reader r{"app configuration"};
  r.text(doc, "productName", cfg.product_name);
  r.text(doc, "version", cfg.version);
  r.text(doc, "identifier", cfg.identifier);
  if (auto* build = r.member(doc, "build", true)) {
    r.text(*build, "devUrl", cfg.dev_url);
    r.text(*build, "frontendDist", cfg.frontend_dist);
  }
  if (auto* app = r.member(doc, "app", true)) {
    r.flag(*app, "withGlobalApi", cfg.with_global_api);
    if (auto* windows = r.member(*app, "windows", true)) {
      if (!windows->is_array()) r.bad("app configuration: `windows` must be an array");
      // A non-array gives an empty loop; its failure is already recorded.
      for (auto const& w : windows->is_array() ? *windows : json::array()) {
        WindowConfig wc;
        r.text(w, "label", wc.label);
        r.text(w, "url", wc.url, false);
        r.text(w, "title", wc.title, false);
        r.number(w, "width", wc.width);
        r.number(w, "height", wc.height);
        r.number(w, "minWidth", wc.min_width);
        r.number(w, "minHeight", wc.min_height);
        r.flag(w, "center", wc.center);
        r.flag(w, "visible", wc.visible);
        r.flag(w, "decorations", wc.decorations);
        r.flag(w, "resizable", wc.resizable);
        r.flag(w, "dragDropEnabled", wc.drag_drop);
        r.text(w, "userAgent", wc.user_agent, false);
        cfg.windows.push_back(std::move(wc));
      }
    }
  }
  if (auto* plugins = r.member(doc, "plugins", true)) {
    if (auto* dl = r.member(*plugins, "deep-link", true)) {
      if (auto* desktop = r.member(*dl, "desktop", true)) {
        r.texts(*desktop, "schemes", cfg.deep_link.schemes);
        r.texts(*desktop, "domains", cfg.deep_link.domains);
      }
    }
    if (auto* up = r.member(*plugins, "updater", true)) {
      r.texts(*up, "endpoints", cfg.updater.endpoints);
      r.text(*up, "pubkey", cfg.updater.pubkey);
      if (auto* win = r.member(*up, "windows", true)) r.text(*win, "installMode", cfg.updater.install_mode);
    }
  }
  // Has to precede the checks below, which would otherwise judge fields left empty by a failed
  // read.
  if (r.failed) return r.error;

  // Only validates: the configuration keeps the text, and build_context parses it again for the
  // package information.
  if (auto v = parse_semver(cfg.version); !v) return v.error();
  if (cfg.dev_url.empty() || !common::parse_uri(cfg.dev_url)) {
    return fail("app configuration: the development server address `{}` is not a URL", cfg.dev_url);
  }
  for (auto const& endpoint : cfg.updater.endpoints) {
    if (!common::parse_uri(endpoint)) {
      return fail("app configuration: the updater endpoint `{}` is not a URL", endpoint);
    }
  }
  for (std::size_t i = 0; i < cfg.windows.size(); ++i) {
    // Compares each pair once: with three windows 1-0, 2-0 and 2-1. Capability grants select
    // windows by label, so two windows sharing one could not be told apart there.
    for (std::size_t j = 0; j < i; ++j) {
      if (cfg.windows[i].label == cfg.windows[j].label) {
        return fail("app configuration: window label `{}` appears twice", cfg.windows[i].label);
      }
    }
  }
  return cfg;
}

}  // namespace norvel::context
