/*
 * Turns Base64 text into bytes in two stages. The first checks symbols and padding over the whole
 * text, so the decoding loop can use symbol values without testing for -1 again. The second packs
 * six bits per symbol into an accumulator and writes three bytes for each full group of four, then
 * handles a last group of two or three.
 */
#include "shell/detail/base64.hpp"

namespace norvel::shell::detail {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != '=' && symbol_value(c) < 0) return fail("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0) return fail("Invalid padding");
  auto first_pad = text.find('=');
  // Counts from the first '=' to the end, data included: "TQ=A" gives 2 and is refused because 'A'
  // follows the '='.
  std::size_t pads = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  if (pads > 2 || (pads > 0 && text.find_first_not_of('=', first_pad) != std::string_view::npos)) {
    return fail("Invalid padding");
  }

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t data_end = text.size() - pads;
  for (std::size_t i = 0; i < data_end; ++i) {
    bits = (bits << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  if (count > 0) {
    // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare bits); spare bits
    // must be zero so every byte string has exactly one encoding.
    std::uint32_t spare_mask = count == 2 ? 0xf : 0x3;
    // "TQ==" gives 19 << 6 | 16 = 1232, whose low four bits are 0, hence byte 77; "TR==" gives
    // 1233 and is refused at offset 1.
    if ((bits & spare_mask) != 0) {
      auto last = data_end - 1;
      return fail("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last);
    }
    if (count == 2) {
      out.push_back(static_cast<char>(bits >> 4));
    } else {
      out.push_back(static_cast<char>(bits >> 10));
      out.push_back(static_cast<char>((bits >> 2) & 0xff));
    }
  }
  return out;
}

}  // namespace norvel::shell::detail
