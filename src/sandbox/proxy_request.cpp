/*
 * Turns one request line into the arguments of a system diagnostic, or into a finished refusal
 * reply. The line is split at Unicode whitespace, its first word selects the command and that
 * command's option table, and the remaining words are translated in their order. Screening covers
 * the arguments before the first option is interpreted, so a forbidden character is reported ahead
 * of an unknown option. Nothing is started here and no state changes between calls; the option
 * tables are constant.
 */
#include "sandbox/proxy_request.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <optional>

namespace norvel::sandbox {
namespace {

// The error's text is already the whole reply, prefix and end marker included, so the two must not
// be added again.
Error refuse(std::string text) { return fail("ERROR: " + text + "\n" + std::string(kProxyEnd)); }

// Works by code point: U8_NEXT moves `i` past a whole sequence and gives a negative `c` for
// malformed bytes, which stay in the word. Blank input yields no words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  int32_t i = 0;
  auto const length = static_cast<int32_t>(text.size());
  auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
  while (i < length) {
    int32_t const start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      current.clear();
    } else {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Characters the desktop's command interpreter gives a meaning of its own.
bool passes_character_check(std::string_view word) {
  return std::none_of(word.begin(), word.end(), [](char ch) {
    // Plain char may be signed; without the cast, bytes of non-ASCII UTF-8 could turn negative and
    // count as control characters.
    auto const c = static_cast<unsigned char>(ch);
    return c < 0x20 || std::string_view("&|<>^%!()\"").find(ch) != std::string_view::npos;
  });
}

// Nine digits at most, so the largest value is 999999999 and later conversion cannot overflow.
// Signs are refused, zero is accepted.
bool is_number(std::string_view w) {
  return !w.empty() && w.size() <= 9 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leading '-' is refused because the program could read such a host as an option. The colon lets
// IPv6 addresses through.
bool is_host(std::string_view w) {
  if (w.empty() || w.size() > 253 || w.front() == '-') return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '_';
  });
}

// Rounds up to whole seconds, at least 1: 1500 gives 2, 1000 gives 1, 0 gives 1. The input must
// have passed is_number, or stoull could throw.
std::string seconds_from_ms(std::string_view ms) {
  unsigned long long const v = std::stoull(std::string(ms));
  return std::to_string(std::max<unsigned long long>(1, (v + 999) / 1000));
}

// A rule that takes a number needs a target, since only flags are dropped when theirs is empty.
struct OptionRule {
  std::string target;  // the system program's option; empty: dropped
  bool takes_number = false;
  bool ms_to_seconds = false;
};

// Keys are lower-case and lack the leading '-' or '/'. Any word other than the first two gets the
// pathping table, so a new command needs a branch here as well as in the caller's check.
std::map<std::string, OptionRule> const& rules_for(std::string const& word) {
  static std::map<std::string, OptionRule> const ping{{"n", {"-c", true}}, {"t", {"", false}},
                                                      {"w", {"-W", true, true}}, {"l", {"-s", true}},
                                                      {"i", {"-t", true}}, {"4", {"-4"}}, {"6", {"-6"}}};
  static std::map<std::string, OptionRule> const tracert{
      {"d", {"-n"}}, {"h", {"-m", true}}, {"w", {"-w", true, true}}, {"4", {"-4"}}, {"6", {"-6"}}};
  static std::map<std::string, OptionRule> const pathping{{"n", {"-n"}}, {"h", {"-m", true}}, {"4", {"-4"}}, {"6", {"-6"}}};
  if (word == "ping") return ping;
  if (word == "tracert") return tracert;
  return pathping;
}

}  // namespace

Result<ProxyCommand> parse_proxy_request(std::string_view request) {
  auto words = split_words(request);
  if (words.empty()) return refuse("empty command");
  ProxyCommand cmd;
  cmd.word = common::unicode_lower(words.front());
  if (cmd.word != "ping" && cmd.word != "tracert" && cmd.word != "pathping")
    return refuse(fmt::format("command '{}' not allowed", cmd.word));
  // The command word needs no check, having matched one of three fixed names. The reported
  // position counts from 1 after it.
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!passes_character_check(words[i]))
      return refuse(fmt::format("argument {} holds a character that is not allowed", i));

  auto const& rules = rules_for(cmd.word);
  std::optional<std::string> host;
  bool counted = false;  // ping: a count or endless was asked for
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string const& w = words[i];
    // "-n" and "/N" mean the same. A lone "-" or "/" is too short for an option and is then
    // refused as a host.
    if (w.size() >= 2 && (w.front() == '-' || w.front() == '/')) {
      std::string const name = common::unicode_lower(w.substr(1));
      auto rule = rules.find(name);
      if (rule == rules.end()) return refuse(fmt::format("option '{}' not supported by {}", w, cmd.word));
      // "-t" adds no argument but still sets this, which keeps the default count of 4 away.
      if (cmd.word == "ping" && (name == "n" || name == "t")) counted = true;
      if (!rule->second.takes_number) {
        if (!rule->second.target.empty()) cmd.args.push_back(rule->second.target);
        continue;
      }
      if (i + 1 >= words.size() || !is_number(words[i + 1]))
        return refuse(fmt::format("option '{}' needs a number", w));
      // Stepping `i` consumes the number; otherwise the loop would take it for the host, as digits
      // pass is_host.
      std::string const& value = words[++i];
      cmd.args.push_back(rule->second.target);
      cmd.args.push_back(rule->second.ms_to_seconds ? seconds_from_ms(value) : value);
      continue;
    }
    if (host) return refuse("expected exactly one host name or address");
    if (!is_host(w)) return refuse(fmt::format("'{}' is not a host name or address", w));
    host = w;
  }
  if (!host) return refuse("expected exactly one host name or address");
  // The desktop's ping stops after four echoes unless told otherwise; the system's never does.
  if (cmd.word == "ping" && !counted) {
    // Both go to the front, so the value is inserted before its option: "ping -w 1500 localhost"
    // becomes -c 4 -W 2 localhost.
    cmd.args.insert(cmd.args.begin(), "4");
    cmd.args.insert(cmd.args.begin(), "-c");
  }
  cmd.args.push_back(*host);
  return cmd;
}

}  // namespace norvel::sandbox
