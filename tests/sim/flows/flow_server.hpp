// A loopback stand-in for the platform's flow API: records every request and answers the
// flow-run and flow-list endpoints with replies a test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel::sim {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has_header(std::string const& name) const { return headers.contains(name); }
};

struct FlowReply {
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::map<std::string, std::string> extra_headers;
  bool hang = false;      // never answer; the connection stays open until the server stops
  bool cut_body = false;  // announce more body than is sent, then close the connection
};

// Binds 127.0.0.1 on a port the system picks and serves on a thread of its own. POSTs whose
// path holds "/flow-api/flows/run/" get the run reply, GETs ending in "/flow-api/flows" the list
// reply, everything else 404.
class FlowServer {
 public:
  FlowServer();
  ~FlowServer();
  FlowServer(FlowServer const&) = delete;
  FlowServer& operator=(FlowServer const&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  void set_run_reply(FlowReply reply);
  void set_list_reply(FlowReply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived, or the real time limit has passed.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::sim
