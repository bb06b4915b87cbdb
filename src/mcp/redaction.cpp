#include "mcp/redaction.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>
#include <utility>

namespace norvel::mcp {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return is_upper(c) ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

// "authToken" gives "auth" and "token"; "ACCESS_KEY" gives "access" and "key"; "APIKey" gives
// "apikey".
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char const c = name[i];
    if (!is_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower(name[i - 1]) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(lower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool secret_word(std::string const& w) {
  constexpr std::array<std::string_view, 6> kInside = {"token", "secret", "password", "passwd", "passphrase", "credential"};
  constexpr std::array<std::string_view, 8> kWhole = {"pass", "pwd", "pw", "key", "auth", "authorization", "cookie", "bearer"};
  for (auto part : kInside)
    if (contains(w, part)) return true;
  for (auto whole : kWhole)
    if (w == whole) return true;
  // apikey, accesskey, privatekey, masterkey, ...
  return w.size() > 3 && w.ends_with("key");
}

bool names_header_option(std::string_view option) {
  if (option == "-H") return true;
  if (!option.starts_with("-")) return false;
  for (auto const& w : name_words(option))
    if (w == "header" || w == "headers") return true;
  return false;
}

// Values of a few key formats that are secret whatever names them: an OpenAI-style "sk-" key,
// GitHub, GitLab, Slack, AWS, Google and Hugging Face tokens, and JSON web tokens.
constexpr std::array<std::string_view, 21> kKeyPrefixes = {
    "sk-",    "sk_",   "rk_",   "ghp_",  "gho_",  "ghu_",  "ghs_", "ghr_", "github_pat_", "glpat-", "xoxb-",
    "xoxp-",  "xoxa-", "xoxs-", "xapp-", "AKIA",  "ASIA",  "AIza", "ya29.", "hf_",        "eyJ"};
constexpr std::size_t kKeyBodyMin = 8;

bool key_char(char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; }

std::string mask_key_formats(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool const boundary = i == 0 || !key_char(text[i - 1]);
    std::optional<std::size_t> end;
    if (boundary) {
      for (auto prefix : kKeyPrefixes) {
        if (!text.substr(i).starts_with(prefix)) continue;
        std::size_t j = i + prefix.size();
        while (j < text.size() && key_char(text[j])) ++j;
        if (j - i - prefix.size() >= kKeyBodyMin) end = j;
        break;
      }
    }
    if (end) {
      out += redacted_value;
      i = *end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool url_end(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// "a=1&b" becomes "a=<redacted>&<redacted>"; empty pieces and empty values stay.
std::string mask_pairs(std::string_view pairs) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto const sep = pairs.find_first_of("&;", from);
    std::string_view piece = pairs.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
    auto const eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out += piece.empty() ? std::string() : std::string(redacted_value);
    } else {
      out += piece.substr(0, eq + 1);
      if (eq + 1 < piece.size()) out += redacted_value;
    }
    if (sep == std::string_view::npos) break;
    out += pairs[sep];
    from = sep + 1;
  }
  return out;
}

std::string mask_url(std::string_view url) {
  // url starts after "scheme://"
  std::string out;
  auto const authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  if (auto const at = authority.rfind('@'); at != std::string_view::npos) {
    out += redacted_value;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authority_end == std::string_view::npos) return out;
  std::string_view rest = url.substr(authority_end);
  auto const query = rest.find('?');
  auto const fragment = rest.find('#');
  // Path segments carry secrets too (a webhook's token is one): each is masked, the slashes stay.
  std::string_view const path = rest.substr(0, std::min(query, fragment));
  bool in_segment = false;
  for (char c : path) {
    if (c == '/') {
      out += c;
      in_segment = false;
    } else if (!in_segment) {
      out += redacted_value;
      in_segment = true;
    }
  }
  if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
    out += '?';
    out += mask_pairs(rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1));
  }
  if (fragment != std::string_view::npos) {
    std::string_view const frag = rest.substr(fragment + 1);
    out += '#';
    // A plain anchor stays; one that carries pairs (as an implicit grant's does) is masked.
    out += frag.find('=') == std::string_view::npos ? std::string(frag) : mask_pairs(frag);
  }
  return out;
}

std::string mask_urls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    auto const mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    std::size_t scheme = mark;
    while (scheme > copied && (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '-' ||
                               text[scheme - 1] == '.'))
      --scheme;
    if (scheme == mark || !(is_lower(text[scheme]) || is_upper(text[scheme]))) {
      search = mark + 3;
      continue;
    }
    std::size_t end = mark + 3;
    while (end < text.size() && !url_end(text[end])) ++end;
    out += text.substr(copied, mark + 3 - copied);
    out += mask_url(text.substr(mark + 3, end - mark - 3));
    copied = search = end;
  }
  out += text.substr(copied);
  return out;
}

// "user:secret@host" without a scheme: what comes before the "@" of a word, when it holds a ":"
// and no "/" (so that "@scope/pkg" and "user@host" stay).
std::string mask_bare_user_info(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    std::string_view const word = text.substr(i, j - i);
    auto const at = word.rfind('@');
    if (at != std::string_view::npos && at > 0 && word.find("://") == std::string_view::npos) {
      std::string_view const before = word.substr(0, at);
      auto const colon = before.find(':');
      if (colon != std::string_view::npos && before.find('/') == std::string_view::npos) {
        // A name before the pair (as in "--db=user:pw@host") stays when it ends in a separator.
        auto const start = before.find_last_of("=\"'", colon);
        std::size_t const keep = start == std::string_view::npos ? 0 : start + 1;
        out += word.substr(0, keep);
        out += redacted_value;
        out += word.substr(at);
        i = j;
        continue;
      }
    }
    out += word;
    i = j;
  }
  return out;
}

bool token_char(char c) { return is_alnum(c) || c == '-' || c == '_' || c == '+' || c == '=' || c == '~'; }

// A run of token characters that looks generated: long, letters and digits mixed, and close to
// random in its characters. Names, words and version numbers are not.
bool looks_generated(std::string_view run) {
  constexpr std::size_t kMinLength = 20;
  if (run.size() < kMinLength) return false;
  bool digit = false;
  bool letter = false;
  std::array<std::size_t, 256> counts{};
  for (char c : run) {
    digit = digit || is_digit(c);
    letter = letter || is_lower(c) || is_upper(c);
    ++counts[static_cast<unsigned char>(c)];
  }
  if (!digit || !letter) return false;
  // Words and numbers joined by dashes or underscores ("mcp-server-production-01") are a name.
  bool mixed_piece = false;
  bool piece_digit = false;
  bool piece_letter = false;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i == run.size() || run[i] == '-' || run[i] == '_') {
      mixed_piece = mixed_piece || (piece_digit && piece_letter);
      piece_digit = piece_letter = false;
      continue;
    }
    piece_digit = piece_digit || !(is_lower(run[i]) || is_upper(run[i]));
    piece_letter = piece_letter || is_lower(run[i]) || is_upper(run[i]);
  }
  if (!mixed_piece) return false;
  double entropy = 0;
  for (auto n : counts) {
    if (n == 0) continue;
    double const p = double(n) / double(run.size());
    entropy -= p * std::log2(p);
  }
  return entropy >= 3.5;
}

std::string mask_generated_tokens(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && token_char(text[j])) ++j;
    std::string_view const run = text.substr(i, j - i);
    // "<redacted>" itself is no token; the value of "name=" keeps its name.
    auto const eq = run.find('=');
    if (eq != std::string_view::npos && eq > 0 && looks_generated(run.substr(eq + 1)) && !looks_generated(run.substr(0, eq))) {
      out += run.substr(0, eq + 1);
      out += redacted_value;
    } else {
      out += looks_generated(run) ? std::string(redacted_value) : std::string(run);
    }
    i = j;
  }
  return out;
}

bool name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool value_end(char c) { return is_space(c) || c == '"' || c == '\'' || c == '&' || c == ';' || c == ','; }

// "password=v", "API_KEY: v", "\"token\":\"v\"" and "Authorization: Bearer v" inside a text: the
// value after a secret name and "=" or ":" is masked up to the next blank, quote or separator; an
// authorisation scheme word takes the credential after it along.
std::string mask_named_values(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!name_char(text[i]) || (i > 0 && name_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && name_char(text[j])) ++j;
    std::string_view const name = text.substr(i, j - i);
    std::size_t k = j;
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) ++k;
    bool const separated = k < text.size() && (text[k] == '=' || text[k] == ':');
    if (!separated || !names_secret_option(name)) {
      out += name;
      i = j;
      continue;
    }
    char const separator = text[k];
    ++k;
    if (separator == ':')
      while (k < text.size() && is_space(text[k])) ++k;
    std::optional<char> quote;
    if (k < text.size() && (text[k] == '"' || text[k] == '\'')) quote = text[k++];
    out += text.substr(i, k - i);
    std::size_t v = k;
    if (quote) {
      while (v < text.size() && text[v] != *quote) ++v;
    } else {
      while (v < text.size() && !value_end(text[v])) ++v;
      auto const scheme = lowered(text.substr(k, v - k));
      if ((scheme == "bearer" || scheme == "basic" || scheme == "token" || scheme == "digest") && v < text.size() &&
          text[v] == ' ') {
        out += text.substr(k, v - k + 1);
        k = v + 1;
        v = k;
        while (v < text.size() && !value_end(text[v])) ++v;
      }
    }
    if (v > k) out += redacted_value;
    i = v;
  }
  return out;
}

// A header's value, whatever the header: "Name: value" keeps its name.
std::string masked_header(std::string_view header) {
  auto const colon = header.find_first_of(":=");
  if (colon == std::string_view::npos) return std::string(redacted_value);
  std::string out(header.substr(0, colon + 1));
  out += header[colon] == ':' ? " " : "";
  out += redacted_value;
  return out;
}

}  // namespace

bool names_secret_option(std::string_view name) {
  if (name == "-p") return true;
  for (auto const& w : name_words(name))
    if (secret_word(w)) return true;
  return false;
}

std::string redacted_text(std::string_view text) {
  return mask_generated_tokens(mask_named_values(mask_key_formats(mask_bare_user_info(mask_urls(text)))));
}

namespace {

// Flags that take no value, as the runners and interpreters servers are started with use them:
// the argument after one is read on its own rather than as its value. Any other flag's value is
// masked. Short flags that another program reads as a credential's (`-u user:password`, `-s
// secret`) are not listed, whatever an interpreter means by them.
constexpr std::array<std::string_view, 24> kNoValueFlags = {
    "-y",        "--yes",      "-q",       "--quiet",   "--silent",       "-v",
    "--verbose", "--debug",    "-B",       "-E",        "-I",             "--stdio",
    "--offline", "--no-cache", "--isolated", "--refresh", "--no-install", "--prefer-offline",
    "-h",        "--help",     "-V",       "--version", "--",         "--no-sync"};

// Flags whose value names what is run (a module, a package, a source, a folder): shown, though
// with what redacted_text masks in any text.
constexpr std::array<std::string_view, 5> kShownValueFlags = {"-m", "--from", "--with", "--python", "--directory"};

template <std::size_t N>
bool listed(std::array<std::string_view, N> const& list, std::string_view flag) {
  return std::find(list.begin(), list.end(), flag) != list.end();
}

// "--name", "--name=value", "-x", "-xVALUE", "-x=value": a dash and a letter.
bool flag_shaped(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t const at = arg[1] == '-' ? 2 : 1;
  if (arg == "--") return true;
  return at < arg.size() && (is_lower(arg[at]) || is_upper(arg[at]));
}

// "Authorization: Bearer v", "X-Api-Key: v": a header's name, a colon and a blank.
std::optional<std::size_t> header_name_end(std::string_view arg) {
  std::size_t i = 0;
  while (i < arg.size() && (is_alnum(arg[i]) || arg[i] == '-' || arg[i] == '_')) ++i;
  if (i == 0 || i + 1 >= arg.size() || arg[i] != ':' || arg[i + 1] != ' ') return std::nullopt;
  return i;
}

// A lone "NAME=value" (a variable, a setting): the name stays.
std::optional<std::size_t> assignment_name_end(std::string_view arg) {
  auto const eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  if (!std::all_of(arg.begin(), arg.begin() + static_cast<std::ptrdiff_t>(eq), name_char)) return std::nullopt;
  return eq;
}

// A value after a flag, or the rest of a lone argument, masked whole; a header keeps its name.
std::string masked_value(std::string_view value, bool header) {
  if (value.empty()) return std::string();
  if (header) return masked_header(value);
  return std::string(redacted_value);
}

}  // namespace

std::vector<std::string> redacted_args(std::vector<std::string> const& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  enum class Next { own, value, header_value, shown_value } next = Next::own;
  for (auto const& arg : args) {
    std::string_view const a = arg;
    Next const before = std::exchange(next, Next::own);
    // The value of the flag before, unless it is plainly a flag of its own ("--next", "-v"); a
    // value that begins with a dash ("--api-key -SECRET") is a value all the same.
    bool const plainly_flag = a.starts_with("--") || (a.size() == 2 && flag_shaped(a));
    if (before != Next::own && !plainly_flag) {
      if (before == Next::shown_value) {
        out.push_back(redacted_text(a));
        continue;
      }
      out.push_back(masked_value(a, before == Next::header_value));
      // "--authorization Bearer SECRET": the credential follows its scheme word.
      auto const word = lowered(a);
      if (word == "bearer" || word == "basic" || word == "token" || word == "digest") next = Next::value;
      continue;
    }
    // "--" ends a runner's options but not the server's: what follows is read the same way.
    if (flag_shaped(a)) {
      bool const long_flag = a.starts_with("--");
      auto const eq = a.find('=');
      // A short flag's value may be glued to it ("-pSECRET"); a long one's follows "=".
      std::size_t const name_end = eq != std::string_view::npos ? eq : (long_flag ? a.size() : 2);
      std::string_view const name = a.substr(0, name_end);
      bool const header = names_header_option(name);
      std::string_view const value = name_end < a.size() ? a.substr(name_end + (eq == name_end ? 1 : 0)) : "";
      std::string shown(name);
      if (name_end < a.size()) {
        if (eq == name_end) shown += '=';
        shown += listed(kShownValueFlags, name) ? redacted_text(value) : masked_value(value, header);
      }
      out.push_back(std::move(shown));
      // A flag with its value attached may still be one that takes the next ("-token v", as Go's
      // flags are written): the next argument is taken as a value unless the flag takes none.
      if (listed(kNoValueFlags, name) && name_end == a.size()) continue;
      if (eq != std::string_view::npos) continue;
      next = header ? Next::header_value : listed(kShownValueFlags, name) ? Next::shown_value : Next::value;
      continue;
    }
    if (auto const end = header_name_end(a)) {
      out.push_back(std::string(a.substr(0, *end + 1)) + " " + std::string(redacted_value));
      continue;
    }
    if (auto const end = assignment_name_end(a)) {
      out.push_back(std::string(a.substr(0, *end + 1)) + masked_value(a.substr(*end + 1), false));
      continue;
    }
    out.push_back(redacted_text(a));
  }
  return out;
}

}  // namespace norvel::mcp
