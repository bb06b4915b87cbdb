// One NATS session: its connection, presence store, running flag and the tasks that serve it.
#pragma once

#include "nats/client.hpp"
#include "nats/jetstream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace norvel::cloud {

struct NatsManager {
  // The connection's work and the tasks that read its subscriptions run here, one after another
  // on one thread, so a message reaches its task and a reply its socket without a thread switch.
  std::optional<runtime::Runtime::Strand> strand;
  std::optional<nats::Client> client;
  // The secret the session's subjects were built from.
  std::optional<std::string> nats_secret;
  // Shared with the heartbeat task, which ends once it reads false.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // The presence bucket; the heartbeat task holds its own share.
  std::shared_ptr<nats::KeyValue> kv;
  std::optional<runtime::TaskHandle<>> rpc_task;
  std::optional<runtime::TaskHandle<>> heartbeat_task;
  std::optional<runtime::TaskHandle<>> force_logout_task;
};

}  // namespace norvel::cloud
