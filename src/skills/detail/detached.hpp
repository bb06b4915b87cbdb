// Starting work that nobody awaits, with its failure logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace norvel::skills::detail {

// On the runtime the calling thread belongs to, so that its shutdown aborts the work; on
// `fallback` otherwise.
void spawn_detached(boost::asio::any_io_executor fallback, std::string name, boost::asio::awaitable<void> work);

// `text` as one path segment: every byte but ASCII letters, digits, "-", "_" and "~" is
// percent-encoded, so the text can neither add segments nor a query.
std::string path_segment(std::string_view text);

}  // namespace norvel::skills::detail
