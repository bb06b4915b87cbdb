// Detached work the commands start and do not wait for: instance publications and installs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace norvel::mcp {

// Starts the task on the runtime of the calling thread; false when the thread belongs to none.
bool spawn_detached(std::string name, boost::asio::awaitable<void> work);

// Publications after a change, at once or after the configured delay.
void publish_instances_now();
void publish_instances_delayed();

}  // namespace norvel::mcp
