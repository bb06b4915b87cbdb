#include "builtin_tools/image_tools/detail/raster.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace norvel::tools::detail {
namespace {

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

int on_gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t const n = std::min<std::size_t>(static_cast<std::size_t>(length), src->bytes.size() - src->offset);
  std::memcpy(out, src->bytes.data() + src->offset, n);
  src->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

Error gif_error(int code) {
  char const* text = GifErrorString(code);
  return fail("GIF: {}", text ? text : "decode failed");
}

// The frame's rows in the order they arrive: top to bottom, or in the four passes of an
// interlaced frame.
std::vector<int> arrival_order(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(height));
  if (interlaced) {
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  return order;
}

}  // namespace

// The first frame drawn on the logical screen; pixels it leaves uncovered or transparent are
// black, the colour of a transparent pixel once alpha is dropped. The frame is clipped to the
// screen: its rows are decoded only until the last one that shows, so a frame far larger than
// its screen costs what the screen shows, not what it claims.
Result<Raster> decode_gif(std::string_view bytes, DecodeContext& ctx) {
  GifSource src{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, on_gif_read, &error));
  if (!gif) return gif_error(error);
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    if (ctx.expired()) return fail("GIF: {}", ctx.expired_text());
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gif_error(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) return fail("GIF: no image in file");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return gif_error(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_error(gif->Error);
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error(gif->Error);
    GifImageDesc const& desc = gif->Image;
    ColorMapObject const* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return fail("GIF: no colour map");
    if (desc.Width <= 0 || desc.Height <= 0) return fail("GIF: empty frame");
    std::uint32_t const width = static_cast<std::uint32_t>(gif->SWidth > 0 ? gif->SWidth : desc.Width);
    std::uint32_t const height = static_cast<std::uint32_t>(gif->SHeight > 0 ? gif->SHeight : desc.Height);

    // The arrivals to decode: up to the last row that lands on the screen.
    std::vector<int> const order = arrival_order(desc.Height, desc.Interlace);
    std::size_t needed = 0;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (static_cast<long>(desc.Top) + order[i] < static_cast<long>(height)) needed = i + 1;
    long const left = desc.Left;
    long const right = std::min<long>(left + desc.Width, static_cast<long>(width));

    // A frame that arrives top to bottom goes to the scaling row by row; an interlaced one keeps
    // the palette indices of its rows on the screen until its last pass, a byte a pixel.
    std::size_t const visible = right > left ? static_cast<std::size_t>(right - left) : 0;
    std::size_t const covered = static_cast<std::size_t>(
        std::clamp<long>(static_cast<long>(height) - desc.Top, 0, static_cast<long>(desc.Height)));
    std::size_t const kept = desc.Interlace ? visible * covered : 0;
    DecodePlan plan;
    plan.width = width;
    plan.height = height;
    // The frame's own line and row order, the indices kept, and a row of the screen.
    plan.decoder_bytes = static_cast<std::uint64_t>(desc.Width) + order.size() * sizeof(int) + kept + std::uint64_t{width} * 3;
    plan.rows = {width, height};
    plan.work_pixels = static_cast<std::uint64_t>(desc.Width) * needed;
    if (auto begun = ctx.begin(plan); !begun) return fail("GIF: {}", begun.error().message);

    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    PictureBytes indices(kept);
    if (desc.Interlace) {
      for (std::size_t i = 0; i < needed; ++i) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_error(gif->Error);
        if (ctx.expired()) return fail("GIF: {}", ctx.expired_text());
        auto const frame_y = static_cast<std::size_t>(order[i]);
        if (frame_y < covered) std::copy_n(line.data(), visible, indices.data() + frame_y * visible);
      }
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      long const frame_y = static_cast<long>(y) - desc.Top;
      if (frame_y >= 0 && static_cast<std::size_t>(frame_y) < covered) {
        GifPixelType const* frame_line = line.data();
        if (desc.Interlace)
          frame_line = indices.data() + static_cast<std::size_t>(frame_y) * visible;
        else if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR)
          return gif_error(gif->Error);
        for (std::size_t x = 0; x < visible; ++x) {
          int const index = frame_line[x];
          if (index == transparent || index >= map->ColorCount) continue;
          std::uint8_t* dst = row.data() + (static_cast<std::size_t>(left) + x) * 3;
          dst[0] = map->Colors[index].Red;
          dst[1] = map->Colors[index].Green;
          dst[2] = map->Colors[index].Blue;
        }
      }
      if (!ctx.push(row.data())) return fail("GIF: {}", ctx.expired_text());
    }
    return ctx.sink->finish();
  }
}

}  // namespace norvel::tools::detail
