#include "support/nats/node_peer.hpp"

#include "support/nats/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <stdexcept>

namespace norvel::test::nats {

namespace asio = boost::asio;

struct NodePeer::Process {
  asio::io_context io;
  asio::writable_pipe in{io};
  asio::readable_pipe out{io};
  std::optional<bpv2::process> child;
};

std::filesystem::path NodePeer::peers_dir() { return std::filesystem::path(NORVEL_PEERS_DIR); }

NodePeer::NodePeer(std::string const& url, std::string const& token, std::filesystem::path const& ca_file) {
  auto const dir = peers_dir();
  if (!std::filesystem::exists(dir / "node_modules" / "@nats-io" / "transport-node"))
    throw std::runtime_error("the npm peers are not installed: run scripts/setup");
  std::vector<std::string> args{"NODE_NO_WARNINGS=1"};
  if (!ca_file.empty()) args.push_back("NODE_EXTRA_CA_CERTS=" + ca_file.string());
  args.push_back(find_program("node").string());
  // Node 20 has its WebSocket client behind a flag.
  if (url.rfind("ws", 0) == 0) args.push_back("--experimental-websocket");
  args.push_back((dir / "nats_peer.mjs").string());
  args.push_back(url);
  args.push_back(token);
  process_ = std::make_unique<Process>();
  process_->child.emplace(process_->io, find_program("env"), args,
                          bpv2::process_stdio{process_->in, process_->out, stderr}, bpv2::process_start_dir(dir));
  reader_ = std::thread([this] { read_lines(); });
  if (!take([](auto const& j) { return j.contains("ready"); }, std::chrono::seconds(10)))
    throw std::runtime_error("the npm peer did not connect to " + url);
}

NodePeer::~NodePeer() {
  // Closing its input makes the peer drain its connection and leave.
  boost::system::error_code ec;
  process_->in.close(ec);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
  }
  if (!ended_) process_->child->terminate(ec);
  if (reader_.joinable()) reader_.join();
  process_->child->wait(ec);
}

void NodePeer::read_lines() {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    auto const n = asio::read_until(process_->out, asio::dynamic_buffer(buffer), '\n', ec);
    if (ec) break;
    auto const line = buffer.substr(0, n);
    buffer.erase(0, n);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(j));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<nlohmann::json> NodePeer::take(std::function<bool(nlohmann::json const&)> const& match,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (match(*it)) {
        auto found = std::move(*it);
        lines_.erase(it);
        return found;
      }
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

nlohmann::json NodePeer::call(nlohmann::json command, std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  command["id"] = id;
  asio::write(process_->in, asio::buffer(command.dump() + "\n"));
  auto answer = take([id](auto const& j) { return j.contains("ok") && j.value("id", -1) == id; }, timeout);
  if (!answer) throw std::runtime_error("the npm peer gave no answer to " + command.dump());
  return *answer;
}

int NodePeer::subscribe(std::string const& subject) {
  auto answer = call({{"op", "sub"}, {"subject", subject}});
  if (!answer.value("ok", false)) throw std::runtime_error("the npm peer could not subscribe: " + answer.dump());
  return answer["id"].get<int>();
}

std::optional<nlohmann::json> NodePeer::next_message(int sub, std::chrono::milliseconds timeout) {
  return take([sub](auto const& j) { return j.value("sub", -1) == sub; }, timeout);
}

}  // namespace norvel::test::nats
