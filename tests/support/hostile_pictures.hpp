// Pictures whose decoding costs grow with their structure rather than their size, made on the
// spot for the picture tests and the picture benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvel::test::hostile {

struct Colour {
  std::uint8_t r, g, b;
};

// A `width` x `height` RGB PNG of one colour, with `chunks` compressed text, international text
// and colour-profile chunks before its pixels, each of whose data inflates to `inflated_bytes`.
std::string png_with_inflating_chunks(std::uint32_t width, std::uint32_t height, Colour colour, int chunks,
                                      std::size_t inflated_bytes);

// A PNG of one colour at any size: each row the same, deflated at the best ratio there is, so a
// large picture takes a small file. Not interlaced unless asked.
std::string flat_png(std::uint32_t width, std::uint32_t height, Colour colour, bool interlaced = false);

// A PNG whose header claims `width` x `height` 8-bit grey pixels while its data holds one row.
std::string png_claiming(std::uint32_t width, std::uint32_t height);

// A GIF whose `screen_width` x `screen_height` screen shows one frame of `frame_width` x
// `frame_height` pixels of red (palette entry 1, on black), whose LZW codes each stand for up to
// 4091 pixels: about a byte and a half for every 4091 pixels of the frame.
std::string gif_with_large_frame(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_width,
                                 std::uint16_t frame_height, bool interlaced);

// A 24-bit BMP header claiming `width` x `height` pixels followed by `pixel_bytes` of them.
std::string bmp_claiming(std::int32_t width, std::int32_t height, std::size_t pixel_bytes);

// A progressive, arithmetic-coded JPEG of one colour: one DC scan, then `ac_scans` scans of one
// coefficient of one component each (at most 189), every scan a few bytes long.
std::string jpeg_arithmetic_scans(std::uint32_t width, std::uint32_t height, int ac_scans);

// A lossy WebP of one colour.
std::string flat_webp(std::uint32_t width, std::uint32_t height, Colour colour);

// A WebP of random pixels, the costliest content for its decoder: every coefficient or literal
// coded. Lossy ones take at most about 2048 x 2048 pixels, whose block modes the encoder can fit.
std::string noisy_webp(std::uint32_t side, bool lossless);

// `webp`, a lossy WebP, with the size in its frame header changed: what the header claims, not
// what the bitstream holds.
std::string webp_claiming(std::string webp, std::uint32_t width, std::uint32_t height);

}  // namespace norvel::test::hostile
