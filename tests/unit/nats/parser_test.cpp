#include "nats/detail/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvel::nats::detail {
namespace {

using K = ServerOp::Kind;

// What a server sends over a session, byte for byte: greeting, acknowledgements, keep-alive,
// plain and header messages (a 503 no-responders status among them), a payload that looks like
// protocol, an asynchronous error and an INFO update announcing lame duck mode.
std::string const recorded =
    "INFO {\"server_id\":\"NDXJ\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,"
    "\"max_payload\":1048576,\"auth_required\":true}\r\n"
    "+OK\r\n"
    "PING\r\n"
    "MSG user.s3.ping 1 _INBOX.abc.7 5\r\nhello\r\n"
    "MSG empty.payload 2 0\r\n\r\n"
    "HMSG _INBOX.abc.8 9 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
    "HMSG data.h 4 reply.1 37 42\r\nNATS/1.0\r\nA: 1\r\nKV-Operation: DEL\r\n\r\nworld\r\n"
    "MSG bin 5 13\r\nPING\r\nMSG x\r\n\r\n"
    "-ERR 'Permissions Violation for Publish to \"x\"'\r\n"
    "pong\r\n"
    "INFO {\"ldm\":true}\r\n";

// Renders operations so that two runs compare as one string.
std::string render(std::vector<ServerOp> const& ops) {
  std::string out;
  for (auto const& op : ops) {
    out += std::to_string(static_cast<int>(op.kind)) + "|" + op.text + "|" + std::to_string(op.sid) + "|" +
           op.msg.subject + "|" + op.msg.reply.value_or("<none>") + "|" + op.msg.payload + "|" +
           std::to_string(op.msg.status) + "|";
    if (op.msg.headers)
      for (auto const& [n, v] : op.msg.headers->fields()) out += n + "=" + v + ";";
    out += "\n";
  }
  return out;
}

std::vector<ServerOp> feed_all(std::vector<std::string_view> const& chunks) {
  Parser p;
  std::vector<ServerOp> ops;
  for (auto c : chunks) {
    auto r = p.feed(c, ops);
    EXPECT_TRUE(r) << r.error().message;
  }
  return ops;
}

TEST(Parser, RecordedStreamYieldsEachOperation) {
  auto const ops = feed_all({recorded});
  ASSERT_EQ(ops.size(), 11u);
  std::vector<K> kinds;
  for (auto const& op : ops) kinds.push_back(op.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::info, K::ok, K::ping, K::msg, K::msg, K::msg, K::msg, K::msg, K::err,
                                   K::pong, K::info}));
  EXPECT_NE(ops[0].text.find("\"max_payload\":1048576"), std::string::npos);

  EXPECT_EQ(ops[3].msg.subject, "user.s3.ping");
  EXPECT_EQ(ops[3].sid, 1u);
  EXPECT_EQ(ops[3].msg.reply, "_INBOX.abc.7");
  EXPECT_EQ(ops[3].msg.payload, "hello");
  EXPECT_FALSE(ops[3].msg.headers);

  EXPECT_EQ(ops[4].msg.payload, "");
  EXPECT_FALSE(ops[4].msg.reply);

  EXPECT_EQ(ops[5].msg.status, 503);
  EXPECT_EQ(ops[5].msg.payload, "");

  EXPECT_EQ(ops[6].msg.reply, "reply.1");
  ASSERT_TRUE(ops[6].msg.headers);
  EXPECT_EQ(ops[6].msg.headers->get("KV-Operation"), "DEL");
  EXPECT_EQ(ops[6].msg.headers->get("A"), "1");
  EXPECT_EQ(ops[6].msg.payload, "world");

  EXPECT_EQ(ops[7].msg.payload, "PING\r\nMSG x\r\n");
  EXPECT_EQ(ops[8].text, "Permissions Violation for Publish to \"x\"");
}

TEST(Parser, SameOperationsWhereverTheStreamIsCut) {
  auto const whole = render(feed_all({recorded}));
  std::string_view const all(recorded);
  for (std::size_t cut = 0; cut <= all.size(); ++cut)
    ASSERT_EQ(render(feed_all({all.substr(0, cut), all.substr(cut)})), whole) << "cut at " << cut;
  for (std::size_t a = 0; a < all.size(); a += 7)
    for (std::size_t b = a; b <= all.size(); b += 13)
      ASSERT_EQ(render(feed_all({all.substr(0, a), all.substr(a, b - a), all.substr(b)})), whole)
          << "cuts at " << a << " and " << b;
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(render(feed_all(bytes)), whole);
}

TEST(Parser, RejectsMalformedInput) {
  struct Case {
    char const* name;
    std::string bytes;
  };
  std::vector<Case> const cases = {
      {"unknown operation", "HELLO\r\n"},
      {"message without size", "MSG a 1\r\n"},
      {"size not a number", "MSG a 1 x\r\n"},
      {"negative size", "MSG a 1 -3\r\n"},
      {"subscription id not a number", "MSG a b 3\r\nabc\r\n"},
      {"payload longer than announced", "MSG a 1 3\r\nabcd\r\n"},
      {"header larger than message", "HMSG a 1 10 5\r\n"},
      {"bad header version", "HMSG a 1 12 12\r\nHTTP/1.1\r\n\r\n\r\n"},
      {"bad status", "HMSG a 1 16 16\r\nNATS/1.0 5x3\r\n\r\n\r\n"},
      {"header line without colon", "HMSG a 1 16 16\r\nNATS/1.0\r\nAB\r\n\r\n\r\n"},
  };
  for (auto const& c : cases) {
    Parser p;
    std::vector<ServerOp> ops;
    EXPECT_FALSE(p.feed(c.bytes, ops)) << c.name;
  }
}

// The message limit is read on the control line, so a message over it is refused before any of
// its bytes are held; the limit can be lowered for what follows, as an INFO update lowers it.
TEST(Parser, BoundsWhatAServerCanMakeItHold) {
  Parser p(Parser::Limits{.max_control_line = 64, .max_message = 1024});
  std::vector<ServerOp> ops;
  EXPECT_FALSE(p.feed(std::string(65, 'A'), ops)) << "a line that never ends";
  struct Case {
    char const* name;
    std::size_t limit;
    std::string bytes;
    bool accepted;
  };
  std::vector<Case> const cases = {
      {"above the limit", 1024, "MSG a 1 1025\r\n", false},
      {"at the limit", 5, "MSG a 1 5\r\nhello\r\n", true},
      {"one above, headers counted", 20, "HMSG a 1 12 21\r\n", false},
      {"nothing allowed", 0, "MSG a 1 1\r\n", false},
      {"empty when nothing allowed", 0, "MSG a 1 0\r\n\r\n", true},
  };
  for (auto const& c : cases) {
    Parser q(Parser::Limits{.max_control_line = 64, .max_message = 1 << 20});
    q.set_max_message(c.limit);
    ops.clear();
    EXPECT_EQ(static_cast<bool>(q.feed(c.bytes, ops)), c.accepted) << c.name;
    EXPECT_EQ(ops.size(), c.accepted ? 1u : 0u) << c.name;
  }
}

// A control line is held to its limit the same way whether it comes in one read or byte by byte,
// CR LF not counted: exactly the limit passes, one byte more fails.
TEST(Parser, ControlLineLimitDoesNotDependOnHowBytesArrive) {
  std::size_t const limit = 64;
  auto info_line = [](std::size_t length) {
    std::string line = "INFO {\"x\":\"";
    line.append(length - line.size() - 2, 'a');
    return line + "\"}\r\n";
  };
  for (std::size_t const length : {limit, limit + 1}) {
    auto const bytes = info_line(length);
    ASSERT_EQ(bytes.size(), length + 2);
    bool const fits = length <= limit;
    std::vector<std::vector<std::string_view>> arrivals = {{bytes}};
    std::vector<std::string_view> one_by_one;
    for (std::size_t i = 0; i < bytes.size(); ++i) one_by_one.push_back(std::string_view(bytes).substr(i, 1));
    arrivals.push_back(one_by_one);
    arrivals.push_back({std::string_view(bytes).substr(0, length + 1), std::string_view(bytes).substr(length + 1)});
    for (auto const& chunks : arrivals) {
      Parser p(Parser::Limits{.max_control_line = limit, .max_message = 1024});
      std::vector<ServerOp> ops;
      bool accepted = true;
      for (auto c : chunks) accepted = accepted && p.feed(c, ops);
      EXPECT_EQ(accepted, fits) << "line of " << length << " bytes in " << chunks.size() << " reads";
      EXPECT_EQ(ops.size(), fits ? 1u : 0u);
    }
  }
}

TEST(HeaderBlock, StatusWithDescriptionAndFields) {
  Message m;
  ASSERT_TRUE(parse_header_block("NATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: 1\r\n\r\n", m));
  EXPECT_EQ(m.status, 408);
  EXPECT_EQ(m.status_description, "Request Timeout");
  ASSERT_TRUE(m.headers);
  EXPECT_EQ(m.headers->get("Nats-Pending-Messages"), "1");
  EXPECT_FALSE(m.headers->get("nats-pending-messages")) << "names keep their case";
}

}  // namespace
}  // namespace norvel::nats::detail
