/*
 * Builds a key-value store on JetStream streams: a bucket is a stream, a key is a subject in it,
 * and the latest message on that subject is the key's value. Administrative calls and reads go
 * through raw_api as JSON requests, while put sends the value itself to the key's subject and
 * waits for the stream's acknowledgement. raw_api leaves an error object in the body and
 * api_result turns it into a failure, so a caller that must recognise a particular error code
 * looks between the two.
 */
#include "nats/jetstream.hpp"

#include "nats/detail/parser.hpp"
#include "nats/subject.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace norvel::nats {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

constexpr std::string_view api_prefix = "$JS.API.";
constexpr milliseconds default_duplicate_window = std::chrono::minutes(2);
constexpr int no_message_found = 10037;
constexpr int stream_not_found = 10059;

Result<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return fail("bad base64 data");
  // The decoder writes three bytes for every four characters and counts padding as zero bytes, so
  // the padding is cut off afterwards: "aGk=" yields 3 bytes, less one for the "=", which leaves
  // "hi". Empty input gives an empty string.
  std::string out(in.size() / 4 * 3, '\0');
  int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<unsigned char const*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return fail("bad base64 data");
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string stream_name(std::string const& bucket) { return "KV_" + bucket; }

}  // namespace

nlohmann::json kv_stream_config(KvConfig const& c) {
  auto const max_age = std::chrono::duration_cast<nanoseconds>(c.max_age);
  auto window = std::chrono::duration_cast<nanoseconds>(default_duplicate_window);
  // The server refuses a duplicate window longer than the maximum age.
  if (max_age.count() > 0) window = std::min(window, max_age);
  // Durations are sent as whole nanoseconds. A max_age of 30 seconds also shortens the duplicate
  // window to 30 seconds, while 0 leaves it at two minutes. A history below 1 is raised to 1, so a
  // key keeps at least its latest value. The subject must stay the same text that find_key_value
  // looks for and that put and get build their subjects under.
  return {
      {"name", stream_name(c.bucket)},
      {"subjects", {"$KV." + c.bucket + ".>"}},
      {"retention", "limits"},
      {"max_consumers", -1},
      {"max_msgs", -1},
      {"max_bytes", -1},
      {"max_msgs_per_subject", std::max(1, c.history)},
      {"max_age", max_age.count()},
      {"max_msg_size", -1},
      {"storage", "file"},
      {"discard", "new"},
      {"num_replicas", 1},
      {"duplicate_window", window.count()},
      {"allow_rollup_hdrs", true},
      {"deny_delete", true},
      {"deny_purge", false},
      {"allow_direct", true},
      {"mirror_direct", false},
  };
}

JetStream::JetStream(Client client, std::optional<milliseconds> timeout)
    : client_(std::move(client)), timeout_(timeout.value_or(milliseconds(5000))) {}

// Fails only when the request fails or the reply is not a JSON object; an error reported by the
// server still counts as a reply. The strings are taken by value because the coroutine outlives
// the caller's temporaries while it waits.
asio::awaitable<Result<nlohmann::json>> JetStream::raw_api(std::string suffix, std::string payload) {
  auto reply = co_await client_.request(std::string(api_prefix) + suffix, std::move(payload), timeout_);
  if (!reply) co_return reply.error();
  auto j = nlohmann::json::parse(reply->payload, nullptr, false);
  if (!j.is_object()) co_return fail("invalid JetStream response");
  co_return j;
}

// Only the description survives in the failure, so an err_code has to be read before this call.
Result<nlohmann::json> JetStream::api_result(nlohmann::json body) {
  if (auto e = body.find("error"); e != body.end() && e->is_object())
    return fail(e->value("description", std::string("unknown JetStream error")));
  return body;
}

asio::awaitable<Result<nlohmann::json>> JetStream::api(std::string suffix, std::string payload) {
  auto body = co_await raw_api(std::move(suffix), std::move(payload));
  if (!body) co_return body.error();
  co_return api_result(std::move(*body));
}

asio::awaitable<Result<nlohmann::json>> JetStream::stream_info(std::string stream) {
  co_return co_await api("STREAM.INFO." + stream, {});
}

// A missing bucket is a failure here, unlike in find_key_value, and the stream's subjects are not
// compared with the bucket's. The name is checked first because it becomes part of the request's
// subject.
asio::awaitable<Result<KeyValue>> JetStream::key_value(std::string bucket) {
  if (auto r = check_bucket_name(bucket); !r) co_return r.error();
  auto info = co_await stream_info(stream_name(bucket));
  if (!info) co_return info.error();
  co_return KeyValue(*this, std::move(bucket));
}

// Has three outcomes: a failure, an empty optional when the server says the stream does not exist,
// and a usable bucket.
asio::awaitable<Result<std::optional<KeyValue>>> JetStream::find_key_value(std::string bucket) {
  if (auto r = check_bucket_name(bucket); !r) co_return r.error();
  auto body = co_await raw_api("STREAM.INFO." + stream_name(bucket), {});
  if (!body) co_return body.error();
  if (auto e = body->find("error"); e != body->end() && e->is_object() && e->value("err_code", 0) == stream_not_found)
    co_return std::optional<KeyValue>();
  auto info = api_result(std::move(*body));
  if (!info) co_return info.error();
  // A stream of that name that does not take the bucket's subjects would answer no put at all.
  auto const wanted = "$KV." + bucket + ".>";
  bool takes = false;
  if (auto const config = info->find("config"); config != info->end() && config->is_object())
    if (auto const subjects = config->find("subjects"); subjects != config->end() && subjects->is_array())
      for (auto const& subject : *subjects) takes = takes || (subject.is_string() && subject == wanted);
  if (!takes) co_return fail("the stream {} does not take {}", stream_name(bucket), wanted);
  co_return std::optional<KeyValue>(KeyValue(*this, std::move(bucket)));
}

asio::awaitable<Result<KeyValue>> JetStream::create_key_value(KvConfig config) {
  if (auto r = check_bucket_name(config.bucket); !r) co_return r.error();
  auto created = co_await api("STREAM.CREATE." + stream_name(config.bucket), kv_stream_config(config).dump());
  if (!created) co_return created.error();
  co_return KeyValue(*this, std::move(config.bucket));
}

asio::awaitable<Result<std::uint64_t>> KeyValue::put(std::string key, std::string value) {
  if (auto r = check_key(key); !r) co_return r.error();
  auto subject = "$KV." + bucket_ + "." + key;
  // The functions above that make a KeyValue have checked the bucket name already, so a refusal
  // here is put down to the key.
  if (auto r = check_publish_subject(subject); !r) co_return fail("invalid key");
  auto reply = co_await js_.client().request(std::move(subject), std::move(value), js_.timeout());
  // A failed request does not prove the value was not stored: the acknowledgement alone may have
  // been lost.
  if (!reply) co_return reply.error();
  auto ack = nlohmann::json::parse(reply->payload, nullptr, false);
  if (!ack.is_object()) co_return fail("invalid acknowledgement");
  if (auto e = ack.find("error"); e != ack.end() && e->is_object())
    co_return fail(e->value("description", std::string("put refused")));
  auto seq = ack.find("seq");
  if (seq == ack.end() || !seq->is_number_unsigned()) co_return fail("invalid acknowledgement");
  // The sequence number in the stream serves as the entry's revision, the same number get reads
  // back from the stored message.
  co_return seq->get<std::uint64_t>();
}

// Asks for the last message on the key's subject. A key that was never written and one that was
// deleted both come back as an empty optional.
asio::awaitable<Result<std::optional<KvEntry>>> KeyValue::get(std::string key) {
  if (auto r = check_key(key); !r) co_return r.error();
  nlohmann::json const query = {{"last_by_subj", "$KV." + bucket_ + "." + key}};
  auto body = co_await js_.raw_api("STREAM.MSG.GET.KV_" + bucket_, query.dump());
  if (!body) co_return body.error();
  if (auto e = body->find("error"); e != body->end() && e->is_object() && e->value("err_code", 0) == no_message_found)
    co_return std::optional<KvEntry>();
  auto answer = JetStream::api_result(std::move(*body));
  if (!answer) co_return answer.error();
  // A missing "message" is inserted as null by this operator, so the object test below covers that
  // case as well. The reference points into answer, which must stay alive until the entry is
  // built.
  auto const& m = (*answer)["message"];
  if (!m.is_object()) co_return fail("invalid JetStream response");
  if (auto h = m.find("hdrs"); h != m.end() && h->is_string()) {
    auto block = base64_decode(h->get<std::string>());
    if (!block) co_return block.error();
    Message parsed;
    if (auto r = detail::parse_header_block(*block, parsed); !r) co_return r.error();
    // A deletion is stored as a message of its own, marked by this header. It is then the last one
    // on the subject, and without this test a deleted key would read as an empty value.
    auto const op = parsed.headers ? parsed.headers->get("KV-Operation") : std::nullopt;
    if (op && (*op == "DEL" || *op == "PURGE")) co_return std::optional<KvEntry>();
  }
  KvEntry entry{.key = std::move(key), .value = {}, .revision = m.value("seq", std::uint64_t{0})};
  // When no data is present the value stays empty, and the entry is still returned: an empty value
  // is not the same as an absent key.
  if (auto d = m.find("data"); d != m.end() && d->is_string()) {
    auto value = base64_decode(d->get<std::string>());
    if (!value) co_return value.error();
    entry.value = std::move(*value);
  }
  co_return std::optional<KvEntry>(std::move(entry));
}

}  // namespace norvel::nats
