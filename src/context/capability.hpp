// Which windows and pages may call which of the shell's built-in commands.
#pragma once

#include "common/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::context {

// "*" matches any run of characters; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern with one glob per component. An absent or empty search and fragment, and an
// absent, empty or "/" path, match anything; an absent port matches only a URL without one.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  std::string const& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_, search_, fragment_;
};

// The page that made a call: one of the program's own pages, or a page at some URL.
struct CallerPage {
  bool local = false;
  std::string url;
};

struct Grant {
  bool local = false;                    // local pages, or the remote origin below
  std::optional<UrlPattern> remote;      // set exactly when local is false
  std::vector<std::string> windows;      // glob patterns over window labels
  std::vector<std::string> webviews;     // glob patterns over web-view labels
};

class Authority {
 public:
  // The command key is "plugin:<module>|<command>".
  bool allows(std::string_view key, std::string_view window, std::string_view webview,
              CallerPage const& page) const;
  std::map<std::string, std::vector<Grant>, std::less<>> const& allowed() const { return allowed_; }

  // Builds the authority from the capability document. Remote grants marked development-only are
  // kept only when `development_build` is set.
  static Result<Authority> from_capabilities(std::string_view json_text, bool development_build);

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
};

}  // namespace norvel::context
