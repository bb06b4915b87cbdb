// Installing the missing runtimes: uv and Node.js from their ordered download sources, then a
// usable Python; progress goes to the pages as "runtime-install-progress".
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"
#include "runtime_manager/gate_host.hpp"
#include "runtime_manager/specs.hpp"
#include "runtime_manager/timing.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::runtimes {

// Of each entry only its name is read; names without a row are skipped with a warning. A runtime
// that fails does not stop the others; the result lists one line per failed runtime under
// "Some runtimes failed to install:". An archive is unpacked only when its SHA-256 matches the
// one configured for its file name or, with none configured, the one its publisher lists on its
// own https origin; with neither, that source fails and nothing of it is unpacked.
boost::asio::awaitable<Result<void>> install_runtimes(std::shared_ptr<GateHost> host,
                                                      std::vector<DetectedRuntime> runtimes,
                                                      Timing timing = {},
                                                      runtime::Clock& clock = runtime::system_clock());

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace norvel::runtimes
