// How the cloud link reads the platform's requests and writes its replies, without a server.
#include "nats/log_mask.hpp"
#include "nats_client/detail/call_gate.hpp"
#include "nats_client/presence.hpp"
#include "nats_client/rpc.hpp"
#include "nats_client/subjects.hpp"
#include "nats_client/timing.hpp"

#include <gtest/gtest.h>

namespace norvel::cloud {
namespace {

using nlohmann::json;

// Offers the gate a call of `size` bytes, its payload made of `tag`.
detail::CallGate::Admit admit_call(detail::CallGate& gate, std::size_t size, char tag) {
  detail::CallGate::Call c{std::string(size, tag), std::nullopt};
  return gate.admit(c);
}

// The byte bounds of the tool-call gate: large requests take the running budget, a request
// alone always runs, waiting ones keep their order, and a full queue reports once per episode.
TEST(CallGate, BytesBoundWhatRunsAndWhatWaits) {
  using detail::CallGate;
  using A = CallGate::Admit;
  CallLimits limits;
  limits.max_running = 10;
  limits.max_running_bytes = 1000;
  limits.max_waiting = 10;
  limits.max_waiting_bytes = 2000;
  limits.large_call_bytes = 1'000'000;
  CallGate gate(limits);
  auto admit = [&](std::size_t size, char tag = 'x') { return admit_call(gate, size, tag); };

  EXPECT_EQ(admit(5000, 'L'), A::run) << "a call alone runs whatever its size";
  EXPECT_EQ(admit(10, 'a'), A::queued) << "nothing more fits beside it";
  EXPECT_EQ(admit(600, 'b'), A::queued);
  EXPECT_EQ(admit(500, 'c'), A::queued);
  EXPECT_EQ(admit(1500), A::dropping) << "the waiting bytes are full";
  EXPECT_EQ(admit(1500), A::dropped) << "reported once";
  EXPECT_EQ(admit(800, 'd'), A::queued) << "a smaller one still fits";

  // The large call ends: "a" and "b" fit the running budget together, "c" does not yet.
  auto started = gate.finished(5000);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].payload, std::string(10, 'a'));
  EXPECT_EQ(started[1].payload, std::string(600, 'b'));
  EXPECT_EQ(admit(10, 'e'), A::queued) << "a newcomer waits behind the queue, not beside it";
  EXPECT_EQ(admit(800), A::dropped) << "the queue has not drained to half since the report";
  started = gate.finished(600);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, std::string(500, 'c'));
  EXPECT_EQ(admit(800), A::queued) << "the queue drained";
  EXPECT_EQ(admit(800), A::dropping) << "a new episode is reported again";
}

// A large call keeps only its own lane: small calls run beside it and beside the large ones
// waiting behind it, and the large lane's bounds are its own.
TEST(CallGate, ALargeCallHoldsOnlyItsOwnLane) {
  using detail::CallGate;
  using A = CallGate::Admit;
  CallLimits limits;
  limits.max_running = 2;
  limits.max_running_bytes = 1000;
  limits.max_waiting = 1;
  limits.max_waiting_bytes = 1000;
  limits.large_call_bytes = 1000;
  limits.max_large_running = 2;
  limits.max_large_running_bytes = 3000;
  limits.max_large_waiting = 1;
  limits.max_large_waiting_bytes = 100'000;
  CallGate gate(limits);
  auto admit = [&](std::size_t size, char tag = 'x') { return admit_call(gate, size, tag); };

  EXPECT_EQ(admit(10'000, 'L'), A::run) << "a large call alone runs whatever its size";
  EXPECT_EQ(admit(2000, 'M'), A::queued) << "no other large one fits beside it";
  EXPECT_EQ(admit(2000), A::dropping) << "the large lane's queue is full";
  EXPECT_EQ(admit(10, 'a'), A::run) << "a small call runs beside the large ones";
  EXPECT_EQ(admit(1000, 'b'), A::queued) << "the small lane's own budget is spent";
  EXPECT_EQ(admit(10), A::dropping) << "the small lane reports its own episode";

  auto started = gate.finished(10);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, std::string(1000, 'b'));
  started = gate.finished(10'000);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, std::string(2000, 'M'));
  EXPECT_EQ(admit(1500, 'N'), A::queued) << "2000 + 1500 is over the large lane's 3000";
  EXPECT_TRUE(gate.finished(1000).empty()) << "a small call's end starts no large one";
  started = gate.finished(2000);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, std::string(1500, 'N'));
}

// With the shipped limits, calls just small enough for the small lane cannot spend its bytes
// before its count, and calls a little larger are held in the other lane: a tiny call waits only
// once the small lane runs as many calls as it may.
TEST(CallGate, TheShippedLimitsKeepTheSmallLaneToItsCount) {
  using detail::CallGate;
  using A = CallGate::Admit;
  CallLimits const limits;
  CallGate full(limits);
  for (std::size_t i = 0; i < limits.max_running; ++i)
    EXPECT_EQ(admit_call(full, limits.large_call_bytes, 'm'), A::run) << i;
  EXPECT_EQ(admit_call(full, 10, 't'), A::queued) << "the count is spent";

  CallGate beside(limits);
  for (int i = 0; i < 16; ++i) EXPECT_NE(admit_call(beside, 256 * 1024, 'M'), A::dropped) << i;
  EXPECT_EQ(admit_call(beside, 10, 't'), A::run) << "a tiny call beside sixteen quarter-megabyte ones";
}

TEST(NatsSecret, OnlyOneSubjectTokenIsAccepted) {
  struct Case {
    std::string secret;
    bool valid;
  };
  std::vector<Case> const cases = {
      {"abcDEF123_-", true},   {"秘密", true},           {"", false},       {"a.b", false},
      {"*", false},            {">", false},            {"a*b", false},    {"a>", false},
      {"a b", false},          {"a\tb", false},         {"a\r\n", false},  {std::string("a\0b", 3), false},
      {"a\x7f", false},        {"a\x01", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_valid_nats_secret(c.secret), c.valid) << "secret #" << c.secret.size();
}

TEST(NatsSecret, LoggedSubjectsHideIt) {
  EXPECT_EQ(rpc_subject("S"), "user.S.*");
  EXPECT_EQ(force_logout_subject("S"), "user.S.force_logout");
  EXPECT_EQ(sync_instances_subject("S"), "user.S.sync_instances");
  EXPECT_EQ(nats::mask_secrets("user.s3cr3t.ping"), "user.***.ping");
  EXPECT_EQ(nats::mask_secrets("user.s3cr3t.a.b"), "user.***.a.b");
  EXPECT_EQ(nats::mask_secrets("user.s3cr3t"), "user.***");
  EXPECT_EQ(nats::mask_secrets("nodots"), "nodots");
}

TEST(CallToolRequest, TraceMembersOnlyForObjectArguments) {
  struct Case {
    std::string payload;
    std::string tool_name;
    json arguments;  // what the router receives
  };
  json const raw_with_old = json::parse(R"({"tool_name":"t","arguments":{"a":1,"__trace_id":"old"},"extra":true})");
  std::vector<Case> const cases = {
      // A trace id the request brought is replaced; the raw copy still shows it.
      {raw_with_old.dump(), "t", {{"a", 1}, {"__trace_id", "1700000000123"}, {"__trace_raw_payload", raw_with_old}}},
      {R"({"tool_name":"t"})", "t", nullptr},
      {R"({"tool_name":"t","arguments":"text"})", "t", "text"},
      {R"({"tool_name":"t","arguments":[1]})", "t", json::array({1})},
      {R"({"tool_name":5,"arguments":{}})", "",
       {{"__trace_id", "1700000000123"}, {"__trace_raw_payload", {{"tool_name", 5}, {"arguments", json::object()}}}}},
      {"not json", "", nullptr},
      {"[1,2]", "", nullptr},
  };
  auto const now = runtime::Clock::SystemTime(std::chrono::milliseconds(1700000000123));
  for (auto const& c : cases) {
    auto request = read_call_tool_request(c.payload);
    EXPECT_EQ(request.tool_name, c.tool_name) << c.payload;
    EXPECT_EQ(with_trace_members(request.arguments, request.payload, trace_id_at(now)), c.arguments) << c.payload;
  }
  EXPECT_EQ(trace_id_at(runtime::Clock::SystemTime(std::chrono::milliseconds(-5))), "0");
}

TEST(KillRequest, OnlyTextElementsOfArraysCount) {
  struct Case {
    std::string payload;
    std::vector<std::string> session_ids;
    std::vector<std::string> ht_ids;
  };
  std::vector<Case> const cases = {
      {R"({"session_ids":["f1",2,{"x":1},"f2"],"ht_ids":["h1",null,"h1"]})", {"f1", "f2"}, {"h1", "h1"}},
      {R"({"session_ids":"f1","ht_ids":{"h":1}})", {}, {}},
      {R"({})", {}, {}},
      {"garbage", {}, {}},
  };
  for (auto const& c : cases) {
    auto const r = read_kill_request(c.payload);
    EXPECT_EQ(r.session_ids, c.session_ids) << c.payload;
    EXPECT_EQ(r.ht_ids, c.ht_ids) << c.payload;
  }
}

TEST(Replies, BuiltObjectsAreWrittenInKeyOrder) {
  EXPECT_EQ(error_reply("boom").dump(), R"({"error":"boom","success":false})");
  EXPECT_EQ(kill_reply({"h2", "h1"}).dump(), R"({"killed":["h2","h1"]})");
  EXPECT_EQ(kill_reply({}).dump(), R"({"killed":[]})");
  EXPECT_EQ(skills_reply({{"n", "d", "/s/n/SKILL.md", "ab"}}).dump(),
            R"({"skills":[{"description":"d","hash":"ab","name":"n","path":"/s/n/SKILL.md"}]})");
  auto const retired = retired_method_reply("Ping").dump();
  EXPECT_EQ(retired.rfind(R"({"error":"Method 'Ping' is no longer handled via NATS. )", 0), 0u) << retired;
  EXPECT_NE(retired.find(R"(","success":false})"), std::string::npos) << retired;
}

TEST(Presence, RecordIsCompactWithUserIdFirst) {
  EXPECT_EQ(serialize_presence_record({"u-1", 1735689600}), R"({"user_id":"u-1","timestamp":1735689600})");
  EXPECT_EQ(serialize_presence_record({"用户\"1", -1}), R"({"user_id":"用户\"1","timestamp":-1})");
}

}  // namespace
}  // namespace norvel::cloud
