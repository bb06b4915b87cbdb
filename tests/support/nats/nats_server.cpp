/*
 * Runs one nats-server as a child process in a temporary directory. The constructor picks ports
 * and calls start(), which writes the configuration, launches the server, polls for the ports file
 * it writes and stores the ports found there. Those port members feed both the next configuration
 * and the URLs, so stop() followed by start() comes back on the same addresses. monitor_get()
 * stands apart: one blocking HTTP request that needs only a port.
 */
#include "support/nats/nats_server.hpp"

#include "support/nats/wait.hpp"

#include "support/nats/ports.hpp"
#include "support/nats/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvel::test::nats {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_of(nlohmann::json const& ports, char const* key) {
  auto it = ports.find(key);
  if (it == ports.end() || !it->is_array() || it->empty()) return 0;
  auto const url = it->front().get<std::string>();
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// nats-server takes port -1 as a request for a random free one, so 0 stands here for a port not
// chosen yet.
std::string listen(std::uint16_t port) {
  return "\"127.0.0.1:" + (port ? std::to_string(port) : std::string("-1")) + "\"";
}

}  // namespace

struct NatsServer::Process {
  std::optional<Child> child;
};

NatsServer::NatsServer(ServerConfig config, TestPki const* pki)
    : config_(std::move(config)), pki_(pki), dir_("norvel-nats-server") {
  if ((config_.tcp_tls || (config_.websocket && config_.websocket_tls)) && !pki_)
    throw std::invalid_argument("a TLS listener needs the test PKI");
  conf_ = dir_ / "server.conf";
  // A port picked here can still be taken by another test's bind before the server takes it:
  // picked again then, as only the first start may move.
  for (int attempt = 1;; ++attempt) {
    auto const ports = restartable_ports(3);
    tcp_port_ = ports[0];
    http_port_ = ports[1];
    ws_port_ = config_.websocket ? ports[2] : 0;
    try {
      start();
      return;
    } catch (std::runtime_error const& e) {
      // start() puts the server's log into its exception, so a lost port is recognised by the log
      // text. It has also reset process_ by then, without which the next start() would return at
      // once. Other failures, and a fifth lost port, go to the caller.
      if (attempt == 5 || std::string(e.what()).find("address already in use") == std::string::npos) throw;
    }
  }
}

NatsServer::~NatsServer() { stop(); }

void NatsServer::write_config() {
  std::ofstream conf(conf_);
  auto const ports_dir = dir_ / "ports";
  // start() iterates over this directory, which would throw if it did not exist.
  std::filesystem::create_directories(ports_dir);
  conf << "listen: " << listen(tcp_port_) << "\n";
  conf << "http: " << listen(http_port_) << "\n";
  conf << "ports_file_dir: \"" << ports_dir.string() << "\"\n";
  if (config_.max_payload) conf << "max_payload: " << *config_.max_payload << "\n";
  if (!config_.token.empty()) conf << "authorization { token: \"" << config_.token << "\" }\n";
  if (!config_.extra.empty()) conf << config_.extra << "\n";
  if (config_.jetstream) conf << "jetstream { store_dir: \"" << (dir_ / "js").string() << "\" }\n";
  // Called only for a TLS listener, and for those the constructor has checked that pki_ is set.
  auto tls_block = [&] {
    auto const& c = pki_->loopback();
    return "tls { cert_file: \"" + c.cert.string() + "\", key_file: \"" + c.key.string() + "\" }";
  };
  if (config_.tcp_tls) conf << tls_block() << "\n";
  if (config_.websocket) {
    conf << "websocket { listen: " << listen(ws_port_) << ", ";
    conf << (config_.websocket_tls ? tls_block() : std::string("no_tls: true")) << " }\n";
  }
}

void NatsServer::start() {
  // process_ stays set even when the server has ended by itself, so a restart needs stop() first.
  if (process_) return;
  write_config();
  auto const ports_dir = dir_ / "ports";
  // A killed server leaves its ports file behind, and the wait below would take it for the new
  // server's.
  for (auto const& e : std::filesystem::directory_iterator(ports_dir)) std::filesystem::remove(e.path());
  // A new log for each start keeps the error text, and the constructor's search in it, to this
  // attempt. Failed starts count too: after one of them the next log is server-2.log.
  log_ = dir_ / ("server-" + std::to_string(++starts_) + ".log");
  process_ = std::make_unique<Process>();
  process_->child.emplace(find_program("nats-server"), std::vector<std::string>{"-c", conf_.string()},
                          ChildStream::null(), ChildStream::null(), ChildStream::to_file(log_));
  // The server writes its ports file once every listener is up.
  std::optional<nlohmann::json> ports;
  bool const ready = wait_until(10s, [&] {
    // A server that has ended cuts the wait short; `ports` is still empty then, which the check
    // below treats as a failure.
    if (!process_->child->running()) return true;
    for (auto const& e : std::filesystem::directory_iterator(ports_dir)) {
      std::ifstream in(e.path());
      // Parsed without exceptions: a file caught half written comes back as discarded, and the
      // next poll reads it again.
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_object() && j.contains("nats")) {
        ports = std::move(j);
        return true;
      }
    }
    return false;
  });
  if (!ready || !ports) {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    stop();
    throw std::runtime_error("nats-server did not start:\n" + text.str());
  }
  tcp_port_ = port_of(*ports, "nats");
  http_port_ = port_of(*ports, "monitoring");
  ws_port_ = port_of(*ports, "websocket");
}

void NatsServer::stop() {
  if (!process_) return;
  // Once the wait below returns, the kernel has closed the server's listeners, so a following
  // start() can bind the same ports.
  process_->child->terminate();
  (void)process_->child->wait();
  process_.reset();
}

std::string NatsServer::tcp_url() const {
  return std::string(config_.tcp_tls ? "tls" : "nats") + "://127.0.0.1:" + std::to_string(tcp_port_);
}

std::string NatsServer::ws_url() const {
  return std::string(config_.websocket_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ws_port_);
}

nlohmann::json NatsServer::monitor(std::string const& path) const { return monitor_get(http_port_, path); }

nlohmann::json monitor_get(std::uint16_t port, std::string const& path) {
  namespace http = boost::beast::http;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  if (res.result() != http::status::ok) throw std::runtime_error("monitoring " + path + " answered " + std::to_string(res.result_int()));
  return nlohmann::json::parse(res.body());
}

std::string NatsServer::monitor_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

}  // namespace norvel::test::nats
