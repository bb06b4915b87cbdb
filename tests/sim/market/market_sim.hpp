// A loopback HTTP server that plays the market's endpoints for tests, with scripted answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvel::test {

class MarketSim {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool announce_length = true;  // false: chunked transfer, so the total is unknown
    std::size_t piece_size = 0;   // > 0: the body goes out in pieces of this size, one write each
    std::chrono::milliseconds head_delay{0};  // before the status line
    std::chrono::milliseconds body_delay{0};  // between the head and the body
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  struct FormPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
  };

  // Listens on 127.0.0.1 at a port the system picks.
  MarketSim();
  ~MarketSim();
  MarketSim(MarketSim const&) = delete;
  MarketSim& operator=(MarketSim const&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // The answer to every later request of that method and target; others get 404.
  void set(std::string const& method, std::string const& target, Reply reply);
  std::vector<Request> requests() const;
  // Blocks until `count` requests have arrived or `limit` has passed; whether they arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The parts of a multipart/form-data body.
  static std::vector<FormPart> parse_form(std::string const& content_type, std::string const& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvel::test
