// Shared pieces of the image and upload tests: a runtime whose blocking pool runs the tool
// bodies, pictures made on the spot in every supported format, and a scripted platform.
#pragma once

#include "runtime/runtime.hpp"
#include "sim/upload/sim_http_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace norvel::test {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(Rgb const&) const = default;
};

// A picture as the tests write and read it: RGBA rows, top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  static Picture filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t a = 255);
  // A gradient, so that resampling faults show.
  static Picture gradient(std::uint32_t w, std::uint32_t h);
  // A colour no other call in this process gets, so the upload cache never links two tests.
  static Picture unique(std::uint32_t w, std::uint32_t h);
};

std::string make_png(Picture const& p);
std::string make_gif(std::vector<Picture> const& frames);  // opaque frames, one palette colour each
std::string make_bmp(Picture const& p);                    // 24-bit, bottom-up
std::string make_webp(Picture const& p);                   // lossless, keeps alpha
std::string make_animated_webp(std::vector<Picture> const& frames);
// An animation whose one frame, `frame`, is drawn at (x, y) (even numbers) on a larger canvas.
std::string make_webp_frame_on_canvas(Picture const& frame, std::uint32_t canvas_width, std::uint32_t canvas_height,
                                      std::uint32_t x, std::uint32_t y);

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(std::uint32_t x, std::uint32_t y) const;
};
// Fails the current test when the bytes are not a baseline 3-channel JPEG.
DecodedJpeg decode_jpeg_for_test(std::string const& jpeg);

// Runs `body` on a thread of the runtime's blocking pool, the way the dispatch runs tool bodies,
// and returns its value.
template <class F>
auto run_on_blocking_pool(runtime::Runtime& rt, F body) -> decltype(body()) {
  using R = decltype(body());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  rt.blocking().post("test body", runtime::detail::UniqueJob([promise, body = std::move(body)]() mutable {
    try {
      promise->set_value(body());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }));
  return future.get();
}

// Signs the given user in (token may be absent) or everyone out.
void sign_in(runtime::Runtime& rt, std::string user_id, std::optional<std::string> token);
void sign_out(runtime::Runtime& rt);

// The platform's side of an upload: the upload-token endpoint at /main-api/files/upload-token and
// presigned PUTs at /put/<n>, whose public address is http://files.example.test/<n>.
struct FakePlatform {
  // `extra` answers first; what it leaves (nullopt) the platform answers.
  using Extra = std::function<std::optional<SimResponse>(SimRequest const&)>;
  explicit FakePlatform(Extra extra = {});
  std::string main_api_base() const;
  std::vector<SimRequest> token_requests() const;
  std::vector<SimRequest> puts() const;

  std::atomic<int> issued{0};
  std::atomic<std::uint64_t> ttl_days{7};  // the retention every token states
  Extra extra;
  SimHttpServer server;
};

}  // namespace norvel::test
