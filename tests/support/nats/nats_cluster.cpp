#include "support/nats/nats_cluster.hpp"

#include "support/nats/nats_server.hpp"
#include "support/nats/ports.hpp"
#include "support/nats/process.hpp"
#include "support/nats/wait.hpp"


#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvel::test::nats {
namespace {

using namespace std::chrono_literals;

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The ports and paths stay the same across restarts, so peers and clients find the node again;
// `log` changes with each start.
struct NatsCluster::Node {
  std::uint16_t tcp = 0, ws = 0, http = 0, route = 0;
  std::filesystem::path conf, ports_dir, log;
  int starts = 0;
  std::optional<Child> child;
};

NatsCluster::NatsCluster(std::size_t nodes, std::string token, TestPki const* pki)
    : token_(std::move(token)), pki_(pki), dir_("norvel-nats-cluster") {
  if (!pki_) throw std::invalid_argument("the cluster's WebSocket listeners need the test PKI");
  // Every node names every route address in its configuration, so the ports are chosen first.
  auto const ports = restartable_ports(4 * nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    auto node = std::make_unique<Node>();
    node->tcp = ports[4 * i];
    node->ws = ports[4 * i + 1];
    node->http = ports[4 * i + 2];
    node->route = ports[4 * i + 3];
    auto const name = "n" + std::to_string(i);
    node->conf = dir_ / (name + ".conf");
    node->ports_dir = dir_ / (name + "-ports");
    std::filesystem::create_directories(node->ports_dir);
    nodes_.push_back(std::move(node));
  }
  // A separate loop, because write_config() lists the route ports of all nodes and so needs
  // `nodes_` complete before the first start.
  for (std::size_t i = 0; i < nodes; ++i) start(i);
  if (!wait_formed(60s)) throw std::runtime_error("the nats-server cluster did not form");
}

NatsCluster::~NatsCluster() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) stop(i);
}

void NatsCluster::write_config(std::size_t i) const {
  auto const& n = *nodes_[i];
  std::ofstream conf(n.conf);
  conf << "server_name: n" << i << "\n";
  conf << "listen: \"" << address(n.tcp) << "\"\n";
  conf << "http: \"" << address(n.http) << "\"\n";
  conf << "ports_file_dir: \"" << n.ports_dir.string() << "\"\n";
  conf << "authorization { token: \"" << token_ << "\" }\n";
  // The directory depends on the index alone, so a restarted node finds the streams it stored
  // before.
  conf << "jetstream { store_dir: \"" << (dir_ / ("js" + std::to_string(i))).string() << "\" }\n";
  conf << "cluster { name: \"norvel-test\", listen: \"" << address(n.route) << "\", routes: [";
  for (std::size_t j = 0; j < nodes_.size(); ++j)
    conf << (j ? ", " : "") << "\"nats-route://" << address(nodes_[j]->route) << "\"";
  conf << "] }\n";
  auto const& c = pki_->loopback();
  conf << "websocket { listen: \"" << address(n.ws) << "\", tls { cert_file: \"" << c.cert.string()
       << "\", key_file: \"" << c.key.string() << "\" } }\n";
}

void NatsCluster::start(std::size_t i) {
  auto& n = *nodes_.at(i);
  if (n.child) return;
  write_config(i);
  // A ports file left from an earlier run would make the wait below succeed at once.
  for (auto const& e : std::filesystem::directory_iterator(n.ports_dir)) std::filesystem::remove(e.path());
  n.log = dir_ / ("n" + std::to_string(i) + "-" + std::to_string(++n.starts) + ".log");
  // In a process group of its own, so that only freeze() and thaw() stop and continue it.
  n.child.emplace(find_program("nats-server"), std::vector<std::string>{"-c", n.conf.string()}, ChildStream::null(),
                  ChildStream::null(), ChildStream::to_file(n.log), std::nullopt, /*own_group=*/true);
  // The server writes its ports file once every listener is up.
  bool const ready = wait_until(20s, [&] {
    // A process that has died ends the wait early instead of using up the 20 s; the check after
    // the wait tells this case from a real start.
    if (!n.child->running()) return true;
    return std::filesystem::directory_iterator(n.ports_dir) != std::filesystem::directory_iterator();
  });
  if (!ready || !n.child->running()) {
    std::ifstream in(n.log);
    std::stringstream text;
    text << in.rdbuf();
    // Clears the record once the log is read, so running() is false and start() can be tried
    // again.
    n.child.reset();
    throw std::runtime_error("nats-server node " + std::to_string(i) + " did not start:\n" + text.str());
  }
}

void NatsCluster::stop(std::size_t i) {
  auto& n = *nodes_.at(i);
  if (!n.child) return;
  // The exit is awaited before the record is dropped, so a following start() does not meet the old
  // process on its ports.
  n.child->terminate();
  (void)n.child->wait();
  n.child.reset();
}

void NatsCluster::freeze(std::size_t i) {
  auto& n = *nodes_.at(i);
  if (!n.child) throw std::runtime_error("node " + std::to_string(i) + " is not running");
  // The signal takes effect some time after it is sent, so freeze() returns only when the kernel
  // reports the stop. Connections stay open meanwhile, but the server answers nothing.
  n.child->signal(SIGSTOP);
  if (!wait_until(std::chrono::seconds(5), [&] { return frozen(i); }))
    throw std::runtime_error("node " + std::to_string(i) + " did not stop on SIGSTOP");
}

// Stopped as the kernel tells it: "T" in the third field of the process's stat line.
bool NatsCluster::frozen(std::size_t i) const {
  auto const& n = *nodes_.at(i);
  if (!n.child) return false;
  std::ifstream in("/proc/" + std::to_string(n.child->pid()) + "/stat");
  std::string line;
  std::getline(in, line);
  // The second field is the program name in parentheses and may itself hold spaces or ')', so the
  // search runs from the end. In "123 (nats-server) T 1" the state is two characters after the
  // last ')'.
  auto const close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

void NatsCluster::thaw(std::size_t i) {
  if (auto& n = *nodes_.at(i); n.child) n.child->signal(SIGCONT);
}

// Tells whether the node was started and not stopped; a frozen node counts, and so does one that
// exited by itself.
bool NatsCluster::running(std::size_t i) const { return nodes_.at(i)->child.has_value(); }

std::string NatsCluster::tcp_url(std::size_t i) const { return "nats://" + address(nodes_.at(i)->tcp); }

std::string NatsCluster::ws_url(std::size_t i) const { return "wss://" + address(nodes_.at(i)->ws); }

nlohmann::json NatsCluster::monitor(std::size_t i, std::string const& path) const {
  return monitor_get(nodes_.at(i)->http, path);
}

bool NatsCluster::formed() const {
  std::size_t up = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) up += running(i);
  try {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!running(i)) continue;
      // Each running node must see the others: with three up, at least 2 routes. Casting before
      // the subtraction keeps it signed.
      if (monitor(i, "/routez").value("num_routes", 0) < static_cast<int>(up) - 1) return false;
      auto const meta = monitor(i, "/jsz").value("meta_cluster", nlohmann::json::object());
      if (meta.value("leader", std::string()).empty()) return false;
    }
  } catch (std::exception const&) {
    // A monitoring page that cannot be fetched or read means not formed yet, so wait_formed()
    // simply asks again.
    return false;
  }
  return true;
}

bool NatsCluster::wait_formed(std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return formed(); });
}

// Gives the lowest-numbered node that lists a client connection of this name. A node whose page
// fails is passed over, so an empty result can also mean that a server did not answer.
std::optional<std::size_t> NatsCluster::node_of(std::string const& name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!running(i)) continue;
    try {
      for (auto const& c : monitor(i, "/connz").value("connections", nlohmann::json::array()))
        if (c.value("name", "") == name) return i;
    } catch (std::exception const&) {
    }
  }
  return std::nullopt;
}

}  // namespace norvel::test::nats
