/*
 * Makes test pictures and their encoded bytes, reads JPEG output back into pixels, and plays the
 * platform that image uploads go to. The encoders take RGBA pixels, drive the format's own library
 * (BMP is written by hand) and return the finished file as a string, releasing what the library
 * allocated. Library failures that are checked use EXPECT, which marks the test as failed but lets
 * the code run on. FakePlatform lets its extra handler answer first, then hands out numbered
 * tokens whose PUT address leads back to the same server, and its query methods filter that
 * server's request log.
 */
#include "image_test_support.hpp"

#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>

namespace norvel::test {

Picture Picture::filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t a) {
  Picture p{w, h, {}};
  p.rgba.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
  return p;
}

// Red grows to the right and green downwards, from 0 to 255; with five columns red is 0, 63, 127,
// 191, 255. The max keeps a picture one pixel wide or high from dividing by zero.
Picture Picture::gradient(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, {}};
  p.rgba.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1)),
                                   static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1)), 128, 255});
  return p;
}

// 37 is odd, so red alone does not repeat within 256 calls; blue steps every seventh call and
// tells later rounds apart. Call 1 gives (37, 91, 0), call 7 gives (3, 125, 53).
Picture Picture::unique(std::uint32_t w, std::uint32_t h) {
  static std::atomic<unsigned> counter{0};
  unsigned const n = ++counter;
  return filled(w, h, static_cast<std::uint8_t>(n * 37 % 256), static_cast<std::uint8_t>(n * 91 % 256),
                static_cast<std::uint8_t>(n / 7 * 53 % 256));
}

std::string make_png(Picture const& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size; the second call writes into a string of
  // that size. A row stride of 0 means rows without gaps.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, p.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, p.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

namespace {

// giflib calls this for each piece of output, with UserData set to the string given to EGifOpen.
// Returning less than length would count as a write error.
int append_to_string(GifFileType* gif, GifByteType const* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<char const*>(data), static_cast<std::size_t>(length));
  return length;
}

}  // namespace

// Needs a first frame with at least one pixel, as it sets the screen size and a palette entry.
// Frames are filled with entry f % 2, so a third one is drawn in the first one's colour.
std::string make_gif(std::vector<Picture> const& frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_to_string, &error);
  EXPECT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  // One palette entry per frame, taken from each frame's first pixel.
  std::vector<GifColorType> colours(2);
  for (std::size_t i = 0; i < frames.size() && i < 2; ++i)
    colours[i] = {frames[i].rgba[0], frames[i].rgba[1], frames[i].rgba[2]};
  ColorMapObject* map = GifMakeMapObject(2, colours.data());
  EGifPutScreenDesc(gif, static_cast<int>(frames[0].width), static_cast<int>(frames[0].height), 1, 0, map);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(frames[f].width), static_cast<int>(frames[f].height), false, nullptr);
    std::vector<GifPixelType> line(frames[f].width, static_cast<GifPixelType>(f % 2));
    for (std::uint32_t y = 0; y < frames[f].height; ++y) EGifPutLine(gif, line.data(), static_cast<int>(line.size()));
  }
  GifFreeMapObject(map);
  // Closing writes the trailer through the callback, so out is complete only after this call.
  EGifCloseFile(gif, &error);
  return out;
}

std::string make_bmp(Picture const& p) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes of pixels and a
  // row of 16.
  std::uint32_t const row = (p.width * 3 + 3) / 4 * 4;
  std::uint32_t const data_size = row * p.height;
  std::string out;
  auto u16 = [&out](std::uint16_t v) { out.push_back(static_cast<char>(v & 0xFF)); out.push_back(static_cast<char>(v >> 8)); };
  auto u32 = [&u16](std::uint32_t v) { u16(static_cast<std::uint16_t>(v & 0xFFFF)); u16(static_cast<std::uint16_t>(v >> 16)); };
  out += "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, and so the offset of the first
  // pixel.
  u32(54 + data_size); u32(0); u32(54);
  u32(40); u32(p.width); u32(p.height); u16(1); u16(24); u32(0); u32(data_size); u32(2835); u32(2835); u32(0); u32(0);
  // A positive height in the header means the bottom row comes first. Testing before the decrement
  // lets the unsigned y reach 0 inside the loop and then stop.
  for (std::uint32_t y = p.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      auto const* px = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
      out.push_back(static_cast<char>(px[2]));
      out.push_back(static_cast<char>(px[1]));
      out.push_back(static_cast<char>(px[0]));
    }
    out.append(row - p.width * 3, '\0');
  }
  return out;
}

std::string make_webp(Picture const& p) {
  uint8_t* data = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                                            static_cast<int>(p.width * 4), &data);
  EXPECT_GT(size, 0u);
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

std::string make_animated_webp(std::vector<Picture> const& frames) {
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* encoder =
      WebPAnimEncoderNew(static_cast<int>(frames[0].width), static_cast<int>(frames[0].height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (auto const& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = static_cast<int>(f.width);
    pic.height = static_cast<int>(f.height);
    WebPPictureImportRGBA(&pic, f.rgba.data(), static_cast<int>(f.width * 4));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &pic, timestamp, &config));
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // Frame times are start times. The null frame marks the end, which gives the last picture its
  // 100 ms: two frames start at 0 and 100 and end at 200.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  std::string out(reinterpret_cast<char const*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

std::string make_webp_frame_on_canvas(Picture const& frame, std::uint32_t canvas_width, std::uint32_t canvas_height,
                                      std::uint32_t x, std::uint32_t y) {
  std::string const bitstream = make_webp(frame);
  WebPMux* mux = WebPMuxNew();
  WebPMuxFrameInfo info{};
  info.bitstream.bytes = reinterpret_cast<uint8_t const*>(bitstream.data());
  info.bitstream.size = bitstream.size();
  info.x_offset = static_cast<int>(x);
  info.y_offset = static_cast<int>(y);
  info.duration = 100;
  info.id = WEBP_CHUNK_ANMF;
  info.dispose_method = WEBP_MUX_DISPOSE_NONE;
  info.blend_method = WEBP_MUX_NO_BLEND;
  // The 1 makes the mux copy the bitstream; info itself only points into the local string.
  EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
  WebPMuxAnimParams params{0xFFFFFFFF, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
  // Without this the canvas would be just large enough for the frame and its offset.
  EXPECT_EQ(WebPMuxSetCanvasSize(mux, static_cast<int>(canvas_width), static_cast<int>(canvas_height)), WEBP_MUX_OK);
  WebPData out;
  WebPDataInit(&out);
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  std::string bytes(reinterpret_cast<char const*>(out.bytes), out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return bytes;
}

// x and y must lie inside the picture. At width 40, (2, 1) starts at byte (40 + 2) * 3 = 126.
Rgb DecodedJpeg::at(std::uint32_t x, std::uint32_t y) const {
  auto const* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return {px[0], px[1], px[2]};
}

DecodedJpeg decode_jpeg_for_test(std::string const& jpeg) {
  DecodedJpeg out;
  // Checked first because libjpeg's standard error handler ends the process on a fatal error,
  // which would take the other tests with it.
  if (jpeg.size() < 3 || jpeg.substr(0, 3) != "\xFF\xD8\xFF") {
    ADD_FAILURE() << "not a JPEG";
    return out;
  }
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  EXPECT_EQ(info.output_components, 3);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

void sign_in(runtime::Runtime& rt, std::string user_id, std::optional<std::string> token) {
  runtime::block_on(rt, common::set_user_record({std::move(user_id), "tester", std::move(token), std::nullopt, "s"}));
}

void sign_out(runtime::Runtime& rt) { runtime::block_on(rt, common::clear_user_record()); }

// The handler uses extra, issued and ttl_days, which are declared before server and so exist
// before it can take a request.
FakePlatform::FakePlatform(Extra extra_handler)
    : extra(std::move(extra_handler)), server([this](SimRequest const& request) -> SimResponse {
        if (extra)
          if (auto answer = extra(request)) return *answer;
        if (request.method == "POST" && request.target == "/main-api/files/upload-token") {
          // PUT address and public address share this number, so a record's url tells which token
          // it came from. Counting starts at 1 for each platform.
          int const n = ++issued;
          // Parsing without exceptions turns a broken body into a non-object, and the token then
          // states an empty content type.
          auto const body = nlohmann::json::parse(request.body, nullptr, false);
          std::string const type = body.is_object() ? body.value("content_type", "") : "";
          nlohmann::json answer = {{"backend", "sim"},
                                   {"presigned_put_url", server.base_url() + "/put/" + std::to_string(n)},
                                   {"public_url", "http://files.example.test/" + std::to_string(n)},
                                   {"attachment_ttl_days", ttl_days.load()},
                                   {"required_headers", {{"Content-Type", type}}}};
          return SimResponse::json(200, answer.dump());
        }
        if (request.method == "PUT" && request.target.rfind("/put/", 0) == 0) return SimResponse{200, {}, "", false, {}, {}};
        return SimResponse{404, {}, "no such route", false, {}, {}};
      }) {}

std::string FakePlatform::main_api_base() const { return server.base_url() + "/main-api"; }

std::vector<SimRequest> FakePlatform::token_requests() const {
  std::vector<SimRequest> out;
  for (auto& r : server.requests())
    if (r.target == "/main-api/files/upload-token") out.push_back(r);
  return out;
}

std::vector<SimRequest> FakePlatform::puts() const {
  std::vector<SimRequest> out;
  for (auto& r : server.requests())
    if (r.method == "PUT") out.push_back(r);
  return out;
}

}  // namespace norvel::test
