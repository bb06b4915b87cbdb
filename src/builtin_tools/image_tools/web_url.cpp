/*
 * Turns address text into a WebUrl with a character-driven state machine, and writes a WebUrl back
 * out as text. preprocess cleans the input, then Parser::run loops: the current state looks at the
 * character at p_, fills parts of url_ and picks the next state. A state that steps p_ back hands
 * the same character to its successor. Parts are percent-encoded as they are stored, except the
 * host, which parse_web_host serialises, so the WebUrl methods only have to join strings. The
 * first error ends the parse and no partial address is returned.
 */
#include "builtin_tools/image_tools/web_url.hpp"

#include <charconv>

namespace norvel::tools {
namespace {

// Works on bytes: every character the grammar looks at is ASCII, and bytes of multi-byte UTF-8
// sequences are percent-encoded one by one, which is what encoding their code point gives.
constexpr int kEof = -1;

// What must be escaped depends on the part: '?' would end a path but is plain text inside a query,
// so the path set holds it and the query set does not. '%' is in no set, so an escape already in
// the input, such as %20, is not escaped twice.
enum class EncodeSet { fragment, special_query, path, userinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::fragment:
      return in(" \"<>`");
    case EncodeSet::special_query:
      return in(" \"#<>'");
    case EncodeSet::path:
      return in(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return in(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (must_encode(c, set))
    out += fmt::format("%{:02X}", c);
  else
    out += static_cast<char>(c);
}

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  for (unsigned char c : in) append_encoded(out, c, set);
  return out;
}

// Only `a` is folded, so `b` must be given in lower case: ieq("%2E", "%2e") holds, the reverse
// does not.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Spaces and control characters go only at the two ends, but tabs and line breaks go everywhere,
// so a line break inside a scheme or host does not split it.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, special_authority_slashes,
  special_authority_ignore_slashes, relative, relative_slash, authority, host, port, path_start,
  path, query, fragment
};

// Serves a single run(), since p_ and url_ are not reset. `base` is not copied and must outlive
// that run.
class Parser {
 public:
  Parser(std::string input, WebUrl const* base) : in_(std::move(input)), base_(base) {}

  Result<WebUrl> run() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The end of input is a step of its own, with p_ at the size and c equal to kEof, so that a
    // state can finish its last part. The loop stops only if p_ is still there after the state
    // ran; a state that steps back at the end thus lets the next one see kEof too.
    for (;;) {
      int const c = at(p_);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += lower(c);
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p_;
          }
          break;
        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(c);
          } else if (c == ':') {
            if (buffer != "http" && buffer != "https")
              return fail("unsupported scheme \"{}\"", buffer);
            url_.scheme = buffer;
            buffer.clear();
            // With an http base, "http:a.png" is relative to that base; with an https base or
            // none, a.png becomes the host.
            state = (base_ && base_->scheme == url_.scheme) ? State::special_relative_or_authority
                                                            : State::special_authority_slashes;
          } else {
            // The text has no scheme, as in "images/a.png". The ++p_ at the loop's end turns -1
            // into 0, so reading restarts at the first character.
            buffer.clear();
            state = State::no_scheme;
            p_ = -1;
          }
          break;
        case State::no_scheme:
          if (!base_) return fail("missing-scheme-non-relative-URL");
          state = State::relative;
          --p_;
          break;
        case State::special_relative_or_authority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && at(p_ + 1) == '/')
            ++p_;
          else
            --p_;
          break;
        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;
        case State::relative:
          url_.scheme = base_->scheme;
          if (c == '/' || c == '\\') {
            state = State::relative_slash;
          } else {
            // An empty reference keeps the base's path and query, '#' keeps both and adds a
            // fragment, and '?' keeps only the path. The base's own fragment is not taken over.
            copy_authority_from_base();
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
              url_.query = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              // The last segment of the base gives way to the new text: "c" against /a/b?q gives
              // /a/c, without the query.
              url_.query.reset();
              if (!url_.path.empty()) url_.path.pop_back();
              state = State::path;
              --p_;
            }
          }
          break;
        case State::relative_slash:
          if (c == '/' || c == '\\') {
            state = State::special_authority_ignore_slashes;
          } else {
            // A single slash keeps the base's authority but not its path: url_.path is still empty
            // here, so "/x" against /a/b gives /x.
            copy_authority_from_base();
            state = State::path;
            --p_;
          }
          break;
        case State::authority:
          if (c == '@') {
            // Only the last '@' ends the user info, so an earlier one turns out to be part of it
            // and is put back escaped: "a@b@h" gives the user name a%40b and the host h.
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (unsigned char b : buffer) {
              // The first ':' separates name and password and is dropped; later ones are data, so
              // "a:b:c@h" has the password b%3Ac.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password : url_.username, b,
                             EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (at_sign_seen && buffer.empty()) return fail("host-missing");
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::host:
          // Colons inside brackets belong to an IPv6 literal; in "[::1]:8080" only the last one
          // starts the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("host-missing");
            auto host = parse_web_host(buffer);
            if (!host) return host.error();
            url_.host = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
            --p_;
            if (buffer.empty()) return fail("host-missing");
            auto host = parse_web_host(buffer);
            if (!host) return host.error();
            url_.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (!buffer.empty()) {
              // Leading zeros are dropped before the length check, so "00080" counts as 80 and
              // "000" as 0.
              auto const digits = buffer.find_first_not_of('0');
              std::string_view const value =
                  digits == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(digits);
              unsigned port = 0;
              // At most five digits reach from_chars, so the number cannot overflow `unsigned`;
              // 99999 is then caught by the range check.
              if (value.size() > 5) return fail("port-out-of-range");
              std::from_chars(value.data(), value.data() + value.size(), port);
              if (port > 65535) return fail("port-out-of-range");
              if (port == default_port(url_.scheme))
                url_.port.reset();
              else
                url_.port = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            return fail("port-invalid");
          }
          break;
        case State::path_start:
          state = State::path;
          if (c != '/' && c != '\\') --p_;
          break;
        case State::path:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            bool const slash = c == '/' || c == '\\';
            // The buffer is already encoded, but its '%' signs are untouched, so "%2e%2e" is still
            // recognised. ".." at the root removes nothing. A dot segment that ends the path
            // leaves an empty segment to keep the final slash: "/a/.." gives "/", "/a/." gives
            // "/a/".
            if (is_double_dot(buffer)) {
              if (!url_.path.empty()) url_.path.pop_back();
              if (!slash) url_.path.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url_.path.emplace_back();
            } else {
              url_.path.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            }
          } else {
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
          }
          break;
        case State::query:
          if (c == '#' || c == kEof) {
            *url_.query += encode(buffer, EncodeSet::special_query);
            buffer.clear();
            if (c == '#') {
              url_.fragment = std::string();
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::fragment:
          if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
          break;
      }
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    return url_;
  }

 private:
  int at(std::ptrdiff_t i) const {
    // Bytes come back as 0 to 255, so none can be mistaken for kEof.
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(in_.size())) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }
  static bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  static char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::string in_;
  WebUrl const* base_;
  std::ptrdiff_t p_ = 0;
  WebUrl url_;
};

}  // namespace

Result<WebUrl> parse_web_url(std::string_view input, WebUrl const* base) {
  return Parser(preprocess(input), base).run();
}

std::string WebUrl::path_text() const {
  std::string out;
  for (auto const& segment : path) out += "/" + segment;
  return out;
}

std::string WebUrl::request_url() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path_text();
  if (query) out += "?" + *query;
  return out;
}

std::string WebUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace norvel::tools
