// Making sure a Python 3.11 is there: a usable one, else the preset package, else
// `uv python install 3.11` tried source by source.
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"
#include "runtime_manager/extract.hpp"
#include "runtime_manager/gate_host.hpp"
#include "runtime_manager/timing.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::runtimes {

// The source value that means uv's own default download location.
inline constexpr std::string_view official_python_source = "__official_github__";

// Shared by one bootstrap run and the stderr readers of its attempts.
struct BootstrapProgress {
  explicit BootstrapProgress(PercentSender s) : sender(std::move(s)) {}
  // Raises the highest percentage to `value`; true when this call raised it.
  bool raise_to(uint32_t value);

  PercentSender sender;
  std::atomic<uint32_t> highest_percent{0};
};

// Proxies A, B and C in front of the python-build-standalone release downloads, then the
// official default; proxies that are not configured are left out.
std::vector<std::string> python_mirrors();

// The last `n` characters (Unicode scalar values) of `text`.
std::string tail_chars(std::string_view text, std::size_t n);

// What one finished line of uv's standard error says: a size pair "done unit / total unit"
// scaled to 0..99 when `sizes` is set and the total is above 0; else "Installed Python" 99,
// "Downloaded" 75, "Downloading" 30; nothing for other lines.
std::optional<uint32_t> uv_line_percent(std::string_view line, bool sizes = true);

// Reads uv's standard error to its end, sending each new highest percentage; gives the whole
// text (each chunk decoded on its own, ill-formed bytes replaced).
boost::asio::awaitable<std::string> parse_uv_progress(boost::asio::posix::stream_descriptor stream,
                                                      std::shared_ptr<BootstrapProgress> progress);

// Errors, among others: "uv not available for python bootstrap: {}",
// "所有 Python 下载源均失败 ({} 个尝试):\n{}".
boost::asio::awaitable<Result<void>> bootstrap_python(PercentSender sender, Timing timing = {},
                                                      runtime::Clock& clock = runtime::system_clock());

// Turns each received percentage into a "downloading" record of Python; ends when every sender
// is gone and nothing is left.
boost::asio::awaitable<void> emit_install_progress(PercentQueue::Receiver progress, std::shared_ptr<GateHost> host,
                                                   uint64_t current, uint64_t total);

}  // namespace norvel::runtimes
