/*
 * Starts coroutines whose result nobody collects, and escapes text for use inside a URL path.
 */
#include "skills/detail/detached.hpp"

#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace norvel::skills::detail {

void spawn_detached(boost::asio::any_io_executor fallback, std::string name, boost::asio::awaitable<void> work) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    (void)runtime::spawn(*rt, std::move(name), std::move(work));
    return;
  }
  // The handler owns the name because it runs after this function has returned. An exception from
  // the work ends here as a log line.
  boost::asio::co_spawn(fallback, std::move(work), [name = std::move(name)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (std::exception const& e) {
      spdlog::error("[Skills] task {} failed: {}", name, e.what());
    } catch (...) {
      spdlog::error("[Skills] task {} failed", name);
    }
  });
}

std::string path_segment(std::string_view text) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, so each gives two hex digits: "é" in UTF-8
  // becomes "%C3%A9". Dots are encoded too, so ".." becomes "%2E%2E".
  for (unsigned char c : text) {
    bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace norvel::skills::detail
