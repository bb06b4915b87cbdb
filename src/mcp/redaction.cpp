#include "mcp/redaction.hpp"

#include <algorithm>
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
  out += rest.substr(0, std::min(query, fragment));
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

enum class Follows { nothing, secret, header };

}  // namespace

bool names_secret_option(std::string_view name) {
  if (name == "-p") return true;
  for (auto const& w : name_words(name))
    if (secret_word(w)) return true;
  return false;
}

std::string redacted_text(std::string_view text) { return mask_named_values(mask_key_formats(mask_urls(text))); }

std::vector<std::string> redacted_args(std::vector<std::string> const& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  Follows follows = Follows::nothing;
  for (auto const& arg : args) {
    Follows const before = std::exchange(follows, Follows::nothing);
    if (before != Follows::nothing && !arg.starts_with("-")) {
      out.push_back(before == Follows::header ? masked_header(arg) : std::string(redacted_value));
      continue;
    }
    auto const eq = arg.find('=');
    // Only an option or a variable has a name before its "="; in a URL or a text the "=" may come
    // after anything.
    bool const named = eq != std::string::npos && eq > 0 &&
                       std::all_of(arg.begin(), arg.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
    if (named) {
      std::string_view const name = std::string_view(arg).substr(0, eq);
      std::string_view const value = std::string_view(arg).substr(eq + 1);
      if (names_header_option(name)) {
        out.push_back(std::string(name) + "=" + masked_header(value));
        continue;
      }
      if (names_secret_option(name)) {
        out.push_back(std::string(name) + "=" + std::string(redacted_value));
        continue;
      }
    }
    if (arg.starts_with("-") && eq == std::string::npos && std::all_of(arg.begin(), arg.end(), name_char)) {
      if (names_header_option(arg))
        follows = Follows::header;
      else if (names_secret_option(arg))
        follows = Follows::secret;
    }
    out.push_back(redacted_text(arg));
  }
  return out;
}

}  // namespace norvel::mcp
