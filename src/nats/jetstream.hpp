// The JetStream key-value subset: open or create a bucket, put with acknowledgement, read back.
#pragma once

#include "common/result.hpp"
#include "nats/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace norvel::nats {

struct KvConfig {
  std::string bucket;
  milliseconds max_age{0};  // how long a value lives after its put; 0 keeps it
  int history = 1;          // values kept per key
};

struct KvEntry {
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
};

class KeyValue;

// Requests to the JetStream API of the server (prefix "$JS.API"); errors carry the server's
// description ("stream not found", ...), or the request's own ("timed out", "no responders"
// when JetStream is not enabled).
class JetStream {
 public:
  explicit JetStream(Client client, std::optional<milliseconds> timeout = std::nullopt);

  // Opens an existing bucket (the stream KV_<bucket>).
  boost::asio::awaitable<Result<KeyValue>> key_value(std::string bucket);
  // The same, telling a bucket that does not exist (none) from one that could not be asked about
  // (an error: no answer in time, JetStream unavailable, ...) or cannot be used (a stream of its
  // name that does not take its subjects).
  boost::asio::awaitable<Result<std::optional<KeyValue>>> find_key_value(std::string bucket);
  boost::asio::awaitable<Result<KeyValue>> create_key_value(KvConfig config);
  // The stream's info object, as the server sends it.
  boost::asio::awaitable<Result<nlohmann::json>> stream_info(std::string stream);

  // One API call: the decoded answer, or the error object's description.
  boost::asio::awaitable<Result<nlohmann::json>> api(std::string subject_suffix, std::string payload);

  Client const& client() const { return client_; }
  milliseconds timeout() const { return timeout_; }

 private:
  friend class KeyValue;
  // The decoded answer, error objects included.
  boost::asio::awaitable<Result<nlohmann::json>> raw_api(std::string subject_suffix, std::string payload);
  static Result<nlohmann::json> api_result(nlohmann::json body);

  Client client_;
  milliseconds timeout_;
};

class KeyValue {
 public:
  KeyValue(JetStream js, std::string bucket) : js_(std::move(js)), bucket_(std::move(bucket)) {}

  std::string const& bucket() const { return bucket_; }
  // The same bucket, each of its operations waiting at most `timeout` for the server's answer.
  KeyValue with_timeout(milliseconds timeout) const { return {JetStream(js_.client().clone(), timeout), bucket_}; }
  // Completes when the bucket's stream has stored the value; yields its revision.
  boost::asio::awaitable<Result<std::uint64_t>> put(std::string key, std::string value);
  // The latest value of a key; none when there is none or it was deleted.
  boost::asio::awaitable<Result<std::optional<KvEntry>>> get(std::string key);

 private:
  JetStream js_;
  std::string bucket_;
};

// The stream configuration a bucket is created with: subjects $KV.<bucket>.>, one value per key
// unless asked otherwise, and a duplicate window no longer than the maximum age.
nlohmann::json kv_stream_config(KvConfig const& config);

}  // namespace norvel::nats
