// A message as the server delivers it, and the header block that may travel with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::nats {

// Header fields in the order they came; names compare case-sensitively, as the server keeps them.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> const& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Message {
  std::string subject;
  std::optional<std::string> reply;
  std::string payload;
  std::optional<Headers> headers;
  // Status line of the header block ("NATS/1.0 503"), 0 without one.
  int status = 0;
  std::string status_description;
};

// The status a server sends in place of a reply when no subscriber listens on the subject.
inline constexpr int no_responders_status = 503;

}  // namespace norvel::nats
