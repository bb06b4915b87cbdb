// What every client handle and subscription of one connection share.
#pragma once

#include "nats/detail/connection.hpp"

#include <memory>

namespace norvel::nats::detail {

// Its end is the end of the last handle: the connection is asked to close then, and its own
// tasks finish the work and let it go.
struct ClientCore {
  std::shared_ptr<Connection> conn;
  ~ClientCore() {
    if (conn) conn->close();
  }
};

}  // namespace norvel::nats::detail
