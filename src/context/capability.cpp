/*
 * Decides whether a command key may be called from a given window, web view and page.
 * from_capabilities reads the capability document and files copies of its grants under each
 * command key; allows later looks the key up and tests those grants. A test needs the page to fit
 * the grant's context, by the local flag or by a UrlPattern, and the window or web-view label to
 * fit one of its globs. glob_match serves both the labels and the URL components.
 */
#include "context/capability.hpp"

#include "common/url.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace norvel::context {

// Matches without recursion: on a mismatch it returns to the latest "*" and lets that swallow one
// more character. Pattern "*ab" on "aab" first fits "a", fails on the second "a", resumes at text
// position 1 and succeeds. An empty pattern fits only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  // Globs are not valid URL syntax in every component, so the pattern is split by hand:
  // scheme "://" host [":" port] [path] ["?" search] ["#" fragment].
  UrlPattern up;
  up.text_ = std::string(pattern);
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid URL pattern `{}`", pattern);
  up.scheme_ = std::string(pattern.substr(0, sep));
  auto rest = pattern.substr(sep + 3);
  // The fragment is cut before the search, since a fragment may contain "?": "#a?b" is one
  // fragment, with no search part.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    up.fragment_ = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    up.search_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  up.path_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return fail("invalid URL pattern `{}`", pattern);
  auto colon = authority.rfind(':');
  up.host_ = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) up.port_ = std::string(authority.substr(colon + 1));
  if (up.host_.empty()) return fail("invalid URL pattern `{}`: no host", pattern);
  // assign(1, '*') rather than = "*": g++ 12 warns wrongly (-Wrestrict) on the literal form.
  if (up.search_.empty()) up.search_.assign(1, '*');
  if (up.fragment_.empty()) up.fragment_.assign(1, '*');
  if (up.path_.empty() || up.path_ == "/") up.path_.assign(1, '*');
  return up;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = common::parse_uri(url);
  if (!parsed) return false;
  auto const& u = *parsed;
  std::string path = u.path().empty() ? "/" : std::string(u.path());
  return glob_match(scheme_, u.scheme()) && glob_match(host_, u.host()) &&
         glob_match(port_, u.port()) && glob_match(path_, path) &&
         glob_match(search_, u.has_query() ? std::string(u.query()) : std::string()) &&
         glob_match(fragment_, u.has_fragment() ? std::string(u.fragment()) : std::string());
}

namespace {

// A local grant serves only local pages and a remote one only non-local pages, even where a local
// page's URL would fit the pattern. After that a match in either label list is enough; with both
// lists empty the grant matches nothing.
bool grant_matches(Grant const& g, std::string_view window, std::string_view webview,
                   CallerPage const& page) {
  bool context_ok = g.local ? page.local : (!page.local && g.remote && g.remote->matches(page.url));
  if (!context_ok) return false;
  for (auto const& w : g.windows) {
    if (glob_match(w, window)) return true;
  }
  for (auto const& w : g.webviews) {
    if (glob_match(w, webview)) return true;
  }
  return false;
}

bool any_match(std::map<std::string, std::vector<Grant>, std::less<>> const& table, std::string_view key,
               std::string_view window, std::string_view webview, CallerPage const& page) {
  auto it = table.find(key);
  if (it == table.end()) return false;
  for (auto const& g : it->second) {
    if (grant_matches(g, window, webview, page)) return true;
  }
  return false;
}

}  // namespace

// A match in denied_ outweighs one in allowed_, and a key found in neither table is refused.
bool Authority::allows(std::string_view key, std::string_view window, std::string_view webview,
                       CallerPage const& page) const {
  return !any_match(denied_, key, window, webview, page) &&
         any_match(allowed_, key, window, webview, page);
}

Result<Authority> Authority::from_capabilities(std::string_view json_text, bool development_build) {
  using nlohmann::json;
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("grants") || !doc["grants"].is_array()) {
    return fail("capabilities: expected an object with a `grants` array");
  }
  Authority authority;
  for (auto const& g : doc["grants"]) {
    auto strings = [&](char const* key) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      // Checked first because operator[] on a const json object requires the key to exist. An
      // absent list counts as empty.
      if (!g.contains(key)) return out;
      if (!g[key].is_array()) return fail("capabilities: `{}` must be an array of strings", key);
      for (auto const& e : g[key]) {
        if (!e.is_string()) return fail("capabilities: `{}` must be an array of strings", key);
        out.push_back(e.get<std::string>());
      }
      return out;
    };
    auto windows = strings("windows");
    if (!windows) return windows.error();
    auto webviews = strings("webviews");
    if (!webviews) return webviews.error();
    auto commands = strings("commands");
    if (!commands) return commands.error();

    // The contexts this entry grants, shared by its commands: one local and two remote contexts
    // with three commands put three grants under each of three keys.
    std::vector<Grant> pair;
    if (g.value("local", false)) pair.push_back(Grant{true, std::nullopt, *windows, *webviews});
    for (auto const& r : g.value("remote", json::array())) {
      if (!r.is_object() || !r.contains("url") || !r["url"].is_string()) {
        return fail("capabilities: a remote context needs a `url` pattern");
      }
      // Skipped before parsing, so outside development builds the pattern is not checked for
      // syntax either.
      if (r.value("developmentOnly", false) && !development_build) continue;
      auto pattern = UrlPattern::parse(r["url"].get<std::string>());
      if (!pattern) return pattern.error();
      pair.push_back(Grant{false, *pattern, *windows, *webviews});
    }
    for (auto const& key : *commands) {
      if (key.rfind("plugin:", 0) != 0 || key.find('|') == std::string::npos) {
        return fail("capabilities: `{}` is not a command key", key);
      }
      // Creates the key even when no context was kept; allows still refuses it, having no grant to
      // test. Entries naming the same key add up.
      auto& grants = authority.allowed_[key];
      grants.insert(grants.end(), pair.begin(), pair.end());
    }
  }
  return authority;
}

}  // namespace norvel::context
