// Reading a streamed HTTP response body chunk by chunk, whatever client delivers its frames.
#pragma once

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <optional>
#include <string>

namespace norvel::common {

// One frame of a streamed body: data, or something else (trailers) that carries none.
struct BodyFrame {
  std::optional<std::string> data;
};

// A streamed body: next_frame() gives the next frame, nothing at the end, or the client's error.
template <class Body>
concept FramedBody = requires(Body& body) {
  { body.next_frame() } -> std::same_as<boost::asio::awaitable<Result<std::optional<BodyFrame>>>>;
};

// The next data chunk, nothing at the end of the body, or the client's error; frames without
// data are skipped.
template <FramedBody Body>
boost::asio::awaitable<Result<std::optional<std::string>>> next_body_chunk(Body& body) {
  while (true) {
    Result<std::optional<BodyFrame>> frame = co_await body.next_frame();
    if (!frame) co_return frame.error();
    if (!*frame) co_return std::optional<std::string>{};
    if ((*frame)->data) co_return std::move((*frame)->data);
  }
}

}  // namespace norvel::common
