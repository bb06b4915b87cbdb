/*
 * Turns the server's byte stream, cut into reads of any size, into a list of operations. feed
 * alternates between gathering a control line and collecting a payload of known length, and keeps
 * the unfinished part in members until the next call. control_line appends simple operations at
 * once, but for a message it only stores the pending operation and its sizes and switches feed to
 * payload mode. finish_message then checks the ending, splits headers from payload and switches
 * back. Operations completed before an error stay in the output list.
 */
#include "nats/detail/parser.hpp"

#include <algorithm>
#include <charconv>

namespace norvel::nats::detail {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
         });
}

// Runs of blanks count as one separator, so no argument is empty. The results are views into s,
// which must outlive them.
std::vector<std::string_view> split_args(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    auto const start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be the number: "12x" fails because parsing stops at the x, and empty or
// overflowing text fails through ec.
template <class T>
bool parse_number(std::string_view s, T& v) {
  auto const [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

ServerOp simple(ServerOp::Kind kind, std::string text = {}) {
  ServerOp op;
  op.kind = kind;
  op.text = std::move(text);
  return op;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The two lengths keep their old values: they are read only in payload mode, and control_line sets
// them whenever it enters that mode.
void Parser::reset() {
  line_.clear();
  body_.clear();
  in_payload_ = false;
  pending_ = {};
}

Result<void> Parser::feed(std::string_view bytes, std::vector<ServerOp>& out) {
  while (!bytes.empty()) {
    if (in_payload_) {
      // The 2 is the closing CR LF. With a total of 5 and 3 bytes held, at most 4 more are taken;
      // the rest belongs to the next line. An empty message still waits for its 2 bytes.
      auto const take = std::min(total_len_ + 2 - body_.size(), bytes.size());
      // Room grows with what has arrived, never past the message: a size claimed is not held
      // before its bytes come.
      if (body_.size() + take > body_.capacity())
        body_.reserve(std::min(total_len_ + 2, std::max(body_.capacity() * 2, body_.size() + take)));
      body_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (body_.size() == total_len_ + 2)
        if (auto r = finish_message(out); !r) return r;
      continue;
    }
    // The limit is on the line without its CR LF, whether the line came in one read or many: a
    // line still open counts without a CR at its end, which may be the start of its CR LF.
    auto const nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      auto open = line_.size() + bytes.size();
      if (bytes.back() == '\r') --open;
      if (open > limits_.max_control_line) return fail("protocol error: control line too long");
      line_.append(bytes);
      return ok();
    }
    auto piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    auto length = line_.size() + piece.size();
    // The CR may have come with the previous read: after "PING\r" and then "\n", piece is empty
    // and the CR is the last byte of line_.
    bool const cr = piece.empty() ? !line_.empty() && line_.back() == '\r' : piece.back() == '\r';
    if (cr) --length;
    if (length > limits_.max_control_line) return fail("protocol error: control line too long");
    line_.append(piece);
    if (cr) line_.pop_back();
    if (line_.empty()) continue;
    // After a MSG or HMSG line this has set in_payload_, so the next pass takes the remaining
    // bytes as payload. line_ is cleared only afterwards, because the call reads it through a
    // view.
    auto r = control_line(line_, out);
    line_.clear();
    if (!r) return r;
  }
  return ok();
}

// body_ holds headers, payload and CR LF. With 12 header bytes and a total of 17 it has 19: the
// last 2 are checked, erasing the headers leaves 7, and the resize to 5 drops the CR LF.
Result<void> Parser::finish_message(std::vector<ServerOp>& out) {
  if (std::string_view(body_).substr(total_len_) != "\r\n") return fail("protocol error: message not followed by CRLF");
  if (header_len_ > 0) {
    auto r = parse_header_block(std::string_view(body_).substr(0, header_len_), pending_.msg);
    if (!r) return r;
    body_.erase(0, header_len_);
  }
  body_.resize(total_len_ - header_len_);
  pending_.msg.payload = std::move(body_);
  // A moved-from string has no guaranteed content, and feed computes what is still missing from
  // body_.size(), so it must start empty.
  body_ = std::string();
  out.push_back(std::move(pending_));
  pending_ = {};
  in_payload_ = false;
  return ok();
}

Result<void> Parser::control_line(std::string_view line, std::vector<ServerOp>& out) {
  auto const sp = line.find_first_of(" \t");
  auto const op = line.substr(0, sp);
  auto const args = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  using K = ServerOp::Kind;
  if (iequals(op, "MSG") || iequals(op, "HMSG")) {
    bool const with_headers = op.size() == 4;
    auto const a = split_args(args);
    std::size_t const fixed = with_headers ? 4 : 3;
    // The extra argument is the optional reply subject: "MSG a 7 5" has three arguments and "MSG a
    // 7 r 5" four. HMSG adds a header size before the total.
    if (a.size() != fixed && a.size() != fixed + 1) return fail("protocol error: malformed {}", op);
    ServerOp m;
    m.kind = K::msg;
    m.msg.subject.assign(a[0]);
    if (!parse_number(a[1], m.sid)) return fail("protocol error: bad subscription id");
    // The index steps past the reply and the header size when present, so it ends on the last
    // argument, the total.
    std::size_t i = 2;
    if (a.size() == fixed + 1) m.msg.reply.emplace(a[i++]);
    std::size_t header_len = 0;
    std::size_t total = 0;
    if (with_headers && !parse_number(a[i++], header_len)) return fail("protocol error: bad header size");
    if (!parse_number(a[i], total)) return fail("protocol error: bad message size");
    // The total includes the headers; a larger header size would make the unsigned subtraction in
    // finish_message wrap around.
    if (header_len > total) return fail("protocol error: header larger than message");
    if (total > limits_.max_message)
      return fail("protocol error: a message of {} bytes, over the {} allowed", total, limits_.max_message);
    pending_ = std::move(m);
    header_len_ = header_len;
    total_len_ = total;
    in_payload_ = true;
    // Reserves at most 64 KiB up front, whatever size the line claims; feed grows the buffer
    // beyond that as bytes arrive.
    body_.reserve(std::min<std::size_t>(total + 2, 64 * 1024));
    return ok();
  }
  if (iequals(op, "PING")) {
    out.push_back(simple(K::ping));
  } else if (iequals(op, "PONG")) {
    out.push_back(simple(K::pong));
  } else if (iequals(op, "+OK")) {
    out.push_back(simple(K::ok));
  } else if (iequals(op, "-ERR")) {
    auto text = trim(args);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    out.push_back(simple(K::err, std::string(text)));
  } else if (iequals(op, "INFO")) {
    out.push_back(simple(K::info, std::string(trim(args))));
  } else {
    return fail("protocol error: unknown operation");
  }
  return ok();
}

Result<void> parse_header_block(std::string_view block, Message& msg) {
  constexpr std::string_view version = "NATS/1.0";
  if (block.substr(0, version.size()) != version) return fail("protocol error: bad header version");
  auto eol = block.find("\r\n");
  if (eol == std::string_view::npos) return fail("protocol error: unterminated header block");
  // A status may follow the version: "NATS/1.0 503 No Responders" gives 503 and "No Responders".
  // With nothing there, msg.status is left as it was.
  auto status_line = trim(block.substr(version.size(), eol - version.size()));
  if (!status_line.empty()) {
    auto const sp = status_line.find(' ');
    auto const code = status_line.substr(0, sp);
    if (code.size() != 3 || !parse_number(code, msg.status)) return fail("protocol error: bad status");
    if (sp != std::string_view::npos) msg.status_description.assign(trim(status_line.substr(sp + 1)));
  }
  Headers headers;
  auto rest = block.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return fail("protocol error: unterminated header line");
    auto const line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // An empty line ends the headers.
    if (line.empty()) break;
    auto const colon = line.find(':');
    // The first colon splits the line, so a value may contain others: "A: b:c" gives "A" and
    // "b:c". A colon at position 0 would mean an empty name.
    if (colon == std::string_view::npos || colon == 0) return fail("protocol error: bad header line");
    headers.add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  msg.headers = std::move(headers);
  return ok();
}

}  // namespace norvel::nats::detail
