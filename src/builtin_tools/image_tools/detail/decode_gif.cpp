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

}  // namespace

// The first frame drawn on the logical screen; pixels it leaves uncovered or transparent are
// black, the colour of a transparent pixel once alpha is dropped.
Result<Raster> decode_gif(std::string_view bytes, Admit const& admit) {
  GifSource src{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, on_gif_read, &error));
  if (!gif) return gif_error(error);
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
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
    // The frame's own line and row order, beside the screen-sized raster.
    std::uint64_t const own = static_cast<std::uint64_t>(desc.Width) + static_cast<std::uint64_t>(desc.Height) * sizeof(int);
    if (auto admitted = admit(width, height, own, PixelSize{width, height}); !admitted) return fail("GIF: {}", admitted.error().message);
    Raster out;
    out.width = width;
    out.height = height;
    out.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames arrive in four passes; row_order maps arrival to position.
    std::vector<int> row_order;
    if (desc.Interlace) {
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < desc.Height; y += step[pass]) row_order.push_back(y);
    } else {
      for (int y = 0; y < desc.Height; ++y) row_order.push_back(y);
    }
    for (int row : row_order) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_error(gif->Error);
      long const y = static_cast<long>(desc.Top) + row;
      if (y < 0 || y >= static_cast<long>(height)) continue;
      for (int x = 0; x < desc.Width; ++x) {
        long const cx = static_cast<long>(desc.Left) + x;
        if (cx < 0 || cx >= static_cast<long>(width)) continue;
        int const index = line[static_cast<std::size_t>(x)];
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* dst = out.rgb.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx)) * 3;
        dst[0] = map->Colors[index].Red;
        dst[1] = map->Colors[index].Green;
        dst[2] = map->Colors[index].Blue;
      }
    }
    return out;
  }
}

}  // namespace norvel::tools::detail
