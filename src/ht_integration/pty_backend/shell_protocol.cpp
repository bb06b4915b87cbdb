#include "ht_integration/pty_backend/shell_protocol.hpp"

#include "platform/pty.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

namespace norvel::terminal {

namespace {

// A private operating-system-command number: terminals ignore it, strip_ansi removes it.
constexpr std::string_view kMarkIntro = "\x1b]6973;";
constexpr char kBell = '\x07';
constexpr std::string_view kStartField = ";run";
// A tag is two 32-bit random numbers in decimal, at most 20 digits.
constexpr std::size_t kMaxTagDigits = 20;
// Longest mark after its intro: a tag, the start field and the bell.
constexpr std::size_t kMaxMarkTail = kMaxTagDigits + kStartField.size() + 1;
// Reports the stream has not caught up with; the shell sends one per prompt.
constexpr std::size_t kMaxPending = 64;
// Well below the terminal's limit of 4095 bytes for one line it reads.
constexpr std::size_t kQuotedLineBytes = 1000;
// Well below the system's limit of 128 KiB for one program argument.
constexpr std::size_t kArgumentCommandBytes = 32 * 1024;
// `setsid` as it behaves at an interactive shell; defined where the command list starts, so the
// level of subshells it compares with is the list's own.
constexpr std::string_view kSetsidAsInteractive =
    "eval \"setsid() { if ((BASH_SUBSHELL == $BASH_SUBSHELL)); then command setsid -f \\\"\\$@\\\"; "
    "else command setsid \\\"\\$@\\\"; fi; }\"; ";

// The bytes as one shell word spread over lines: pieces of ANSI-C quoting ($'...') joined by
// line continuations. Printable ASCII stands for itself; every other byte, and the quote, the
// backslash and the history character, is a \xHH escape, so the terminal is typed nothing but
// printable text in short lines, and the shell takes the word apart without running anything.
// A shell word cannot hold a NUL byte: it is left out.
std::string quoted_lines(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  out.reserve(bytes.size() + bytes.size() / 4 + 8);
  std::size_t line = out.size();
  for (char const ch : bytes) {
    auto const c = static_cast<unsigned char>(ch);
    if (c == 0) continue;
    bool const plain = c >= 0x20 && c < 0x7f && c != '\'' && c != '\\' && c != '!';
    std::size_t const width = plain ? 1 : 4;
    // Room for the closing quote and the continuation's backslash.
    if (line + width + 2 > kQuotedLineBytes) {
      out += "'\\\n$'";
      line = 2;
    }
    if (plain) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    line += width;
  }
  out += '\'';
  return out;
}

bool valid_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kMaxTagDigits && tag.find_first_not_of("0123456789") == std::string_view::npos;
}

// "tag;status;" or "tag;status;1"; none when malformed.
std::optional<std::pair<std::string, ShellMark>> parse_report(std::string_view text) {
  auto const first = text.find(';');
  if (first == std::string_view::npos || !valid_tag(text.substr(0, first))) return std::nullopt;
  std::string_view const rest = text.substr(first + 1);
  auto const sep = rest.find(';');
  if (sep == std::string_view::npos || sep == 0 || sep > 10) return std::nullopt;
  ShellMark mark;
  long long status = 0;
  for (char c : rest.substr(0, sep)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status > 0x7fffffff) return std::nullopt;
  mark.status = static_cast<int>(status);
  std::string_view const flag = rest.substr(sep + 1);
  if (flag == "1")
    mark.stopped = true;
  else if (!flag.empty())
    return std::nullopt;
  return std::pair{std::string(text.substr(0, first)), mark};
}

}  // namespace

std::map<std::string, std::string> shell_prompt_env() {
  std::map<std::string, std::string> env;
  // \\[ \\] tell the shell the sequence takes no room on the line. The tag is expanded when the
  // prompt is shown; the variables themselves hold no secret.
  env["PS1"] = "\\[\\e]6973;${__norvel_tag}\\a\\]";
  env["PS2"] = "";
  env["PS0"] = fmt::format("\\e]6973;${{__norvel_tag}}{}\\a", kStartField);
  env["HISTFILE"] = "";  // nothing typed is kept
  env["PROMPT_COMMAND"] = fmt::format(
      // Only a status a stopped job can give (128 + a stop signal) makes it ask for jobs.
      "__norvel_rc=$?; __norvel_st=; ((__norvel_rc >= 147 && __norvel_rc <= 150)) && "
      "__norvel_st=$(jobs -sp); __norvel_st=${{__norvel_st:+1}}; __norvel_tag=$SRANDOM$SRANDOM; "
      // One write of the shell's own, so one datagram that the kernel says the shell sent.
      "builtin printf '%s' \"$__norvel_tag;$__norvel_rc;$__norvel_st\" >&{} 2>/dev/null; "
      // No history: a long typed command is not copied into it line by line, and no "!" in it
      // is ever expanded.
      "builtin set +o history; export -n PS0 PS1 PS2 PROMPT_COMMAND HISTFILE",
      platform::kChildChannelFd);
  return env;
}

std::string prompt_report(std::string_view tag, ShellMark mark) {
  return fmt::format("{};{};{}", tag, mark.status, mark.stopped ? "1" : "");
}

std::string prompt_mark_bytes(std::string_view tag) { return fmt::format("{}{}{}", kMarkIntro, tag, kBell); }

std::string start_mark_bytes(std::string_view tag) {
  return fmt::format("{}{}{}{}", kMarkIntro, tag, kStartField, kBell);
}

std::string typed_command(std::string_view command) {
  int const channel = platform::kChildChannelFd;
  // Typed at an interactive shell, each command of the list leads a process group of its own, so
  // `setsid` forks and the list goes on at once; in a subshell, a pipeline or a background job it
  // does not lead one, and it becomes the program itself. Here the whole list is one process
  // group (so that C-z stops it whole), where `setsid` would always do the latter and hold up
  // the rest of the list until its program ends: at the list's own level it is made to fork, as
  // it does as a group leader. On the command's first line, so the command's own line numbers
  // stay as they are; a `setsid` of the command's own comes later and wins.
  std::string const script = std::string(kSetsidAsInteractive) + std::string(command);
  bool const long_form = script.size() > kArgumentCommandBytes;
  // Spelled out in the shell's own quoting: taking it apart starts no program.
  std::string const assign = "__norvel_cmd=" + quoted_lines(script) + "; ";
  // A shell of its own for the command: one job that C-z stops whole, whose `exit` ends only
  // itself, and which, like any `bash -c`, runs its last command in its own process instead of
  // forking it, so the session's shell is back as soon as that command ends. A command too long
  // to be one program argument, and a BASH_ENV that such a shell would read first, keep to a
  // subshell of the session's shell. Neither holds the channel.
  if (long_form) return assign + fmt::format("( eval \"$__norvel_cmd\" ) {}>&-\n", channel);
  return assign + fmt::format(
                      "if [[ -z ${{BASH_ENV-}} ]]; then \"$BASH\" -c -- \"$__norvel_cmd\" \"$0\" {0}>&-\n"
                      "else ( eval \"$__norvel_cmd\" ) {0}>&-; fi\n",
                      channel);
}

PromptMarkScanner::PromptMarkScanner(Reports reports) : reports_(std::move(reports)) {}

std::optional<ShellMark> PromptMarkScanner::reported(std::string_view tag, bool& asked) {
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first != tag) continue;
      ShellMark const mark = it->second;
      // Reports older than this one belong to prompts the stream has passed.
      pending_.erase(pending_.begin(), it + 1);
      current_tag_ = std::string(tag);
      return mark;
    }
    // The shell sends its report before it prints the tag, so a report for a tag the stream shows
    // is on the channel by the time the stream is read: asking once per piece is enough.
    if (asked || !reports_) return std::nullopt;
    asked = true;
    for (auto const& text : reports_()) {
      // The oldest is the one the stream shows next: when too many came at once, the newest go.
      if (auto r = parse_report(text); r && pending_.size() < kMaxPending) pending_.push_back(std::move(*r));
    }
  }
  return std::nullopt;
}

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
  bool asked = false;
  std::size_t from = 0;
  for (;;) {
    void const* hit = from < data.size() ? std::memchr(data.data() + from, '\x1b', data.size() - from) : nullptr;
    if (hit == nullptr) {
      text.append(data.substr(from));
      return out;
    }
    std::size_t const at = static_cast<std::size_t>(static_cast<char const*>(hit) - data.data());
    std::string_view const rest = data.substr(at);
    if (rest.size() < kMarkIntro.size() && kMarkIntro.starts_with(rest)) {
      text.append(data.substr(from, at - from));
      held_ = std::string(rest);
      return out;
    }
    if (!rest.starts_with(kMarkIntro)) {
      text.append(data.substr(from, at + 1 - from));
      from = at + 1;
      continue;
    }
    std::string_view const tail = rest.substr(kMarkIntro.size());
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
    std::string_view fields = tail.substr(0, bell);
    bool const start = fields.ends_with(kStartField);
    if (start) fields.remove_suffix(kStartField.size());
    std::optional<ShellMark> mark;
    bool counts = false;
    if (valid_tag(fields)) {
      if (start) {
        counts = !current_tag_.empty() && fields == current_tag_;
      } else {
        mark = reported(fields, asked);
        counts = mark.has_value();
      }
    }
    if (!counts) {
      // Output that merely looks like a mark: it goes on as it is.
      text.append(data.substr(from, at + 1 - from));
      from = at + 1;
      continue;
    }
    text.append(data.substr(from, at - from));
    if (out.first_mark_at == std::string::npos) out.first_mark_at = text.size();
    if (mark) out.marks.push_back(*mark);
    out.last = mark ? Piece::Last::prompt : Piece::Last::start;
    from = at + kMarkIntro.size() + bell + 1;
  }
}

std::string PromptMarkScanner::finish() { return std::exchange(held_, std::string()); }

}  // namespace norvel::terminal
