/*
 * Runs a Node script as a child process and talks to it in JSON, one value per line, over two
 * pipes. A reader thread parses the peer's output into the queue lines_, guarded by mutex_, and
 * take() removes the first entry that fits its caller, leaving the rest for others. call() finds
 * its answer by id and next_message() its message by subscription, so the two kinds may arrive
 * interleaved.
 */
#include "support/nats/node_peer.hpp"

#include "support/nats/process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace norvel::test::nats {

namespace asio = boost::asio;

// The order of the members matters: the pipes are built on io and must be destroyed before it. The
// context is never run, as reads and writes are synchronous.
struct NodePeer::Process {
  asio::io_context io;
  asio::writable_pipe in{io};
  asio::readable_pipe out{io};
  std::optional<Child> child;
};

namespace {

// Both ends close-on-exec: the child gets its end as a standard stream only.
std::array<int, 2> cloexec_pipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed for the npm peer");
  return fds;
}

}  // namespace

std::filesystem::path NodePeer::peers_dir() { return std::filesystem::path(NORVEL_PEERS_DIR); }

NodePeer::NodePeer(std::string const& url, std::string const& token, std::filesystem::path const& ca_file) {
  auto const dir = peers_dir();
  if (!std::filesystem::exists(dir / "node_modules" / "@nats-io" / "transport-node"))
    throw std::runtime_error("the npm peers are not installed: run scripts/setup");
  // These are arguments for env(1), which takes leading NAME=value words as variables and the
  // first other word as the program. The assignments must therefore come before node, and node's
  // own options before the script.
  std::vector<std::string> args{"NODE_NO_WARNINGS=1"};
  if (!ca_file.empty()) args.push_back("NODE_EXTRA_CA_CERTS=" + ca_file.string());
  args.push_back(find_program("node").string());
  // Node 20 has its WebSocket client behind a flag.
  if (url.rfind("ws", 0) == 0) args.push_back("--experimental-websocket");
  args.push_back((dir / "nats_peer.mjs").string());
  args.push_back(url);
  args.push_back(token);
  process_ = std::make_unique<Process>();
  auto to_peer = cloexec_pipe();
  auto from_peer = cloexec_pipe();
  try {
    process_->child.emplace(find_program("env"), args, ChildStream::descriptor(to_peer[0]),
                            ChildStream::descriptor(from_peer[1]), ChildStream::ours(), dir);
  } catch (...) {
    // No asio pipe owns the descriptors yet, so all four are closed by hand.
    for (int fd : {to_peer[0], to_peer[1], from_peer[0], from_peer[1]}) ::close(fd);
    throw;
  }
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  // The peer's ends are closed on our side first: a write end left open here would keep
  // read_lines() from seeing end of file when the peer exits. The pipes own the remaining two from
  // now on.
  process_->in.assign(to_peer[1]);
  process_->out.assign(from_peer[0]);
  reader_ = std::thread([this] { read_lines(); });
  // Node with its npm client takes seconds to start and connect on a crowded machine.
  if (!take([](auto const& j) { return j.contains("ready"); }, std::chrono::seconds(60))) {
    // The destructor does not run for a constructor that throws: end the peer and its reader
    // here, or the joinable thread would abort the test process without a word.
    process_->child->terminate();
    // The kill closes the peer's output, so read_lines() reaches end of file and the join returns.
    reader_.join();
    (void)process_->child->wait();
    throw std::runtime_error("the npm peer did not connect to " + url);
  }
}

NodePeer::~NodePeer() {
  // Closing its input makes the peer drain its connection and leave.
  boost::system::error_code ec;
  process_->in.close(ec);
  {
    std::unique_lock lock(mutex_);
    // Wakes as soon as the reader sees the output close; a peer that takes longer than five
    // seconds is killed.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ended_; });
  }
  if (!ended_) process_->child->terminate();
  if (reader_.joinable()) reader_.join();
  (void)process_->child->wait();
}

void NodePeer::read_lines() {
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    auto const n = asio::read_until(process_->out, asio::dynamic_buffer(buffer), '\n', ec);
    if (ec) break;
    // read_until may have read past the newline; n counts up to and including it. With {"a":1}, a
    // newline and {"b" in the buffer, n is 8 and {"b" stays for the next round.
    auto const line = buffer.substr(0, n);
    buffer.erase(0, n);
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Output that is not JSON is skipped.
    if (j.is_discarded()) continue;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(j));
    changed_.notify_all();
  }
  // End of file and a read error both end up here; waking the waiters spares them their full
  // timeout.
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

// Scans from the front, so the oldest match wins. `match` runs with mutex_ held and must not call
// back into this object.
std::optional<nlohmann::json> NodePeer::take(std::function<bool(nlohmann::json const&)> const& match,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Fixed once, so lines meant for others wake the loop without extending the wait.
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (match(*it)) {
        auto found = std::move(*it);
        lines_.erase(it);
        return found;
      }
    }
    // Checked after the scan, so lines queued before the peer ended are still handed out.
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
  // An answer that comes after its call timed out stays queued, but its id fits no later call.
  // contains() goes first because value() throws on JSON that is not an object.
  auto answer = take([id](auto const& j) { return j.contains("ok") && j.value("id", -1) == id; }, timeout);
  if (!answer) throw std::runtime_error("the npm peer gave no answer to " + command.dump());
  return *answer;
}

int NodePeer::subscribe(std::string const& subject) {
  auto answer = call({{"op", "sub"}, {"subject", subject}});
  // call() also returns answers that report a failure, so `ok` is checked here.
  if (!answer.value("ok", false)) throw std::runtime_error("the npm peer could not subscribe: " + answer.dump());
  // This is the id call() gave the command, so it doubles as the subscription's number: 1 if it is
  // the first command.
  return answer["id"].get<int>();
}

std::optional<nlohmann::json> NodePeer::next_message(int sub, std::chrono::milliseconds timeout) {
  return take([sub](auto const& j) { return j.value("sub", -1) == sub; }, timeout);
}

}  // namespace norvel::test::nats
