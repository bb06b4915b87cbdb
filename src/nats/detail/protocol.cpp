/*
 * Turns the server's INFO text into a ServerInfo and builds the operations a client sends. The
 * append_ functions add one complete operation to the end of the caller's buffer, so several can
 * be gathered there before a write. They do not check subjects, replies or queue names: a space or
 * CR LF inside one would change how the line is read, so callers check first. The delay functions
 * at the end keep no state and take the random number as an argument, which makes their result
 * repeatable.
 */
#include "nats/detail/protocol.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace norvel::nats::detail {

// Malformed JSON gives a discarded value here, not an exception, and fails the same test as an
// array or a number would. After that nothing is refused: a field that is absent or of another
// type leaves the default in place.
Result<ServerInfo> parse_info(std::string_view text) {
  auto const j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail("protocol error: INFO is not a JSON object");
  ServerInfo info;
  auto str = [&](char const* key, std::string& into) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  auto flag = [&](char const* key, bool& into) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) into = it->get<bool>();
  };
  str("server_id", info.server_id);
  str("server_name", info.server_name);
  str("version", info.version);
  if (auto it = j.find("proto"); it != j.end() && it->is_number_integer()) info.proto = it->get<int>();
  // The extra flag tells a limit the server stated from the default; a negative or fractional
  // number is passed over like a missing one.
  if (auto it = j.find("max_payload"); it != j.end() && it->is_number_unsigned()) {
    info.max_payload = it->get<std::size_t>();
    info.max_payload_announced = true;
  }
  if (auto it = j.find("client_id"); it != j.end() && it->is_number_unsigned())
    info.client_id = it->get<std::uint64_t>();
  flag("headers", info.headers);
  flag("auth_required", info.auth_required);
  flag("tls_required", info.tls_required);
  flag("tls_available", info.tls_available);
  flag("ldm", info.lame_duck);
  auto urls = [&](char const* key, std::vector<std::string>& into) {
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (auto const& u : *it)
        if (u.is_string()) into.push_back(u.get<std::string>());
  };
  urls("connect_urls", info.connect_urls);
  urls("ws_connect_urls", info.ws_connect_urls);
  return info;
}

std::string connect_line(ConnectFields const& f) {
  nlohmann::json j = {
      {"verbose", false},   {"pedantic", false},        {"tls_required", f.tls_required},
      {"name", f.name},     {"lang", "cpp"},            {"version", "0.1.0"},
      {"protocol", 1},      {"echo", f.echo},           {"headers", true},
      {"no_responders", true},
  };
  // An unset token leaves the key out instead of sending null. JSON escapes control characters, so
  // a CR LF in the name or token cannot end the line early.
  if (f.token) j["auth_token"] = *f.token;
  return "CONNECT " + j.dump() + "\r\n";
}

std::string encode_headers(Headers const& headers) {
  std::string out = "NATS/1.0\r\n";
  for (auto const& [name, value] : headers.fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void append_pub(std::string& out, std::string_view subject, std::string_view reply,
                std::string_view payload) {
  out += "PUB ";
  out += subject;
  out += ' ';
  if (!reply.empty()) {
    out += reply;
    out += ' ';
  }
  out += std::to_string(payload.size());
  out += "\r\n";
  out += payload;
  out += "\r\n";
}

void append_hpub(std::string& out, std::string_view subject, std::string_view reply,
                 std::string_view header_block, std::string_view payload) {
  out += "HPUB ";
  out += subject;
  out += ' ';
  if (!reply.empty()) {
    out += reply;
    out += ' ';
  }
  // The second number covers headers and payload together. One field "A: b" encodes to 10 + 6 + 2
  // = 18 bytes, so with the payload "hi" the line ends in "18 20".
  out += std::to_string(header_block.size());
  out += ' ';
  out += std::to_string(header_block.size() + payload.size());
  out += "\r\n";
  out += header_block;
  out += payload;
  out += "\r\n";
}

void append_sub(std::string& out, std::string_view subject, std::string_view queue, std::uint64_t sid) {
  out += "SUB ";
  out += subject;
  out += ' ';
  if (!queue.empty()) {
    out += queue;
    out += ' ';
  }
  out += std::to_string(sid);
  out += "\r\n";
}

void append_unsub(std::string& out, std::uint64_t sid) {
  out += "UNSUB ";
  out += std::to_string(sid);
  out += "\r\n";
}

}  // namespace norvel::nats::detail

namespace norvel::nats {

namespace {

milliseconds doubled(milliseconds min, milliseconds max, int round, milliseconds jitter, double random) {
  auto delay = min;
  // Rounds count from 1: with min 100 and max 1000 they give 100, 200, 400, 800, then 1600 cut to
  // 1000. Stopping at max also keeps a large round from overflowing the delay. Jitter is added
  // after the cut, so the result may exceed max by up to the jitter.
  for (int i = 1; i < round && delay < max; ++i) delay *= 2;
  delay = std::min(delay, max);
  return delay + milliseconds(static_cast<long long>(std::clamp(random, 0.0, 1.0) * static_cast<double>(jitter.count())));
}

}  // namespace

milliseconds reconnect_delay(Timing const& t, int attempt, double random) {
  return doubled(t.reconnect_delay_min, t.reconnect_delay_max, attempt, t.reconnect_jitter, random);
}

milliseconds refused_delay(Timing const& t, int round, double random) {
  return doubled(t.refused_delay_min, t.refused_delay_max, round, t.reconnect_jitter, random);
}

}  // namespace norvel::nats
