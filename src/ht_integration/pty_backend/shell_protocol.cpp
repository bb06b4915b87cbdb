#include "ht_integration/pty_backend/shell_protocol.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

namespace norvel::terminal {

namespace {

// A private operating-system-command number: terminals ignore it, strip_ansi removes it.
constexpr std::string_view kMarkIntro = "\x1b]6973;";
constexpr char kBell = '\x07';
constexpr std::string_view kStartField = "run";
// Longest mark: intro, nonce, separators, a status of up to 10 digits, the stopped flag.
constexpr std::size_t kMaxMarkTail = 32;
constexpr std::string_view kHeredocEnd = "__NORVEL_CMD__";
constexpr std::size_t kBase64LineChars = 76;
// Well below the system's limit of 128 KiB for one program argument.
constexpr std::size_t kArgumentCommandBytes = 32 * 1024;

std::string base64_lines(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  flat.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto const n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    flat += kAlphabet[n >> 18 & 63];
    flat += kAlphabet[n >> 12 & 63];
    flat += kAlphabet[n >> 6 & 63];
    flat += kAlphabet[n & 63];
  }
  if (std::size_t const rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    flat += kAlphabet[n >> 18 & 63];
    flat += kAlphabet[n >> 12 & 63];
    flat += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    flat += '=';
  }
  std::string out;
  for (std::size_t at = 0; at < flat.size(); at += kBase64LineChars) {
    out.append(flat, at, kBase64LineChars);
    out += '\n';
  }
  return out;
}

// The status and stopped fields of a mark's tail ("0;" or "148;1"); none when malformed.
std::optional<ShellMark> parse_fields(std::string_view tail) {
  auto const sep = tail.find(';');
  if (sep == std::string_view::npos || sep == 0 || sep > 10) return std::nullopt;
  ShellMark mark;
  long long status = 0;
  for (char c : tail.substr(0, sep)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status > 0x7fffffff) return std::nullopt;
  mark.status = static_cast<int>(status);
  std::string_view const flag = tail.substr(sep + 1);
  if (flag == "1")
    mark.stopped = true;
  else if (!flag.empty())
    return std::nullopt;
  return mark;
}

}  // namespace

std::string make_prompt_nonce() {
  boost::uuids::uuid const id = boost::uuids::random_generator()();
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(id.data[i]));
  return out;
}

std::map<std::string, std::string> shell_prompt_env(std::string_view nonce) {
  std::map<std::string, std::string> env;
  // \[ \] tell the shell the sequence takes no room on the line.
  env["PS1"] = fmt::format("\\[\\e]6973;{};${{__norvel_rc}};${{__norvel_st}}\\a\\]", nonce);
  env["PS2"] = "";
  env["PS0"] = fmt::format("\\e]6973;{};{}\\a", nonce, kStartField);
  env["HISTFILE"] = "";  // nothing typed is kept
  env["PROMPT_COMMAND"] =
      // Only a status a stopped job can give (128 + a stop signal) makes it ask for jobs.
      "__norvel_rc=$?; __norvel_st=; ((__norvel_rc >= 147 && __norvel_rc <= 150)) && "
      "__norvel_st=$(jobs -sp); __norvel_st=${__norvel_st:+1}; "
      "export -n PS0 PS1 PS2 PROMPT_COMMAND HISTFILE";
  return env;
}

std::string prompt_mark_bytes(std::string_view nonce, ShellMark mark) {
  return fmt::format("{}{};{};{}{}", kMarkIntro, nonce, mark.status, mark.stopped ? "1" : "", kBell);
}

std::string start_mark_bytes(std::string_view nonce) {
  return fmt::format("{}{};{}{}", kMarkIntro, nonce, kStartField, kBell);
}

std::string typed_command(std::string_view command) {
  std::string const decode = fmt::format("__norvel_cmd=$(base64 -d <<'{0}'\n{1}{0}\n); ", kHeredocEnd,
                                         base64_lines(command));
  // A shell of its own for the command: one job that C-z stops whole, whose `exit` ends only
  // itself, and which, like any `bash -c`, runs its last command in its own process instead of
  // forking it, so the session's shell is back as soon as that command ends. A command too long
  // to be one program argument, and a BASH_ENV that such a shell would read first, keep to a
  // subshell of the session's shell.
  if (command.size() > kArgumentCommandBytes) return decode + "( eval \"$__norvel_cmd\" )\n";
  return decode +
         "if [[ -z ${BASH_ENV-} ]]; then \"$BASH\" -c -- \"$__norvel_cmd\" \"$0\"\n"
         "else ( eval \"$__norvel_cmd\" ); fi\n";
}

PromptMarkScanner::PromptMarkScanner(std::string nonce)
    : prefix_(fmt::format("{}{};", kMarkIntro, nonce)) {}

PromptMarkScanner::Piece PromptMarkScanner::feed(std::string_view bytes, std::string& text) {
  Piece out;
  std::string joined;
  std::string_view data = bytes;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    data = joined;
  }
  text.reserve(text.size() + data.size());
  std::size_t from = 0;
  for (;;) {
    void const* hit = from < data.size() ? std::memchr(data.data() + from, '\x1b', data.size() - from) : nullptr;
    if (hit == nullptr) {
      text.append(data.substr(from));
      return out;
    }
    std::size_t const at = static_cast<std::size_t>(static_cast<char const*>(hit) - data.data());
    std::string_view const rest = data.substr(at);
    if (rest.size() < prefix_.size() && std::string_view(prefix_).starts_with(rest)) {
      text.append(data.substr(from, at - from));
      held_ = std::string(rest);
      return out;
    }
    if (!rest.starts_with(prefix_)) {
      text.append(data.substr(from, at + 1 - from));
      from = at + 1;
      continue;
    }
    std::string_view const tail = rest.substr(prefix_.size());
    auto const bell = tail.substr(0, kMaxMarkTail).find(kBell);
    if (bell == std::string_view::npos) {
      text.append(data.substr(from, at - from));
      if (tail.size() < kMaxMarkTail) {
        held_ = std::string(rest);
      } else {
        text.append(rest.substr(0, 1));  // not a mark after all
        from = at + 1;
        continue;
      }
      return out;
    }
    std::string_view const fields = tail.substr(0, bell);
    std::optional<ShellMark> mark;
    if (fields == kStartField || (mark = parse_fields(fields))) {
      text.append(data.substr(from, at - from));
      if (out.first_mark_at == std::string::npos) out.first_mark_at = text.size();
      if (mark) out.marks.push_back(*mark);
      out.last = mark ? Piece::Last::prompt : Piece::Last::start;
      from = at + prefix_.size() + bell + 1;
    } else {
      text.append(data.substr(from, at + 1 - from));
      from = at + 1;
    }
  }
}

std::string PromptMarkScanner::finish() { return std::exchange(held_, std::string()); }

}  // namespace norvel::terminal
