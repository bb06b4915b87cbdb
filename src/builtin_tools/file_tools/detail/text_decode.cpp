#include "builtin_tools/file_tools/detail/text_decode.hpp"

#include "builtin_tools/file_tools/detail/utf8.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace norvel::tools::detail {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Decodes with an ICU converter whose malformed input becomes U+FFFD.
std::string decode_with(char const* charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open(charset, &status));
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> units(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t const n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<char16_t const*>(units.data()),
                                           static_cast<std::size_t>(n)));
}

bool in(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// The Encoding Standard's GBK decoder is its gb18030 decoder, which reads a lone 0x80 as the
// euro sign where ICU's GB18030 sees an error; everything else ICU decodes the same way. The
// text is cut at each 0x80 in a leading position and the pieces decoded by ICU.
std::string decode_gbk(std::string_view bytes) {
  auto const* b = reinterpret_cast<unsigned char const*>(bytes.data());
  std::size_t const n = bytes.size();
  std::string out;
  std::size_t piece = 0, i = 0;
  while (i < n) {
    if (b[i] == 0x80) {
      out += decode_with("GB18030", bytes.substr(piece, i - piece));
      out += "\xE2\x82\xAC";  // U+20AC
      piece = ++i;
    } else if (in(b[i], 0x81, 0xFE) && i + 1 < n && in(b[i + 1], 0x30, 0x39)) {
      i += (i + 3 < n && in(b[i + 2], 0x81, 0xFE) && in(b[i + 3], 0x30, 0x39)) ? 4 : 1;
    } else if (in(b[i], 0x81, 0xFE) && i + 1 < n && (in(b[i + 1], 0x40, 0x7E) || in(b[i + 1], 0x80, 0xFE))) {
      i += 2;
    } else {
      ++i;
    }
  }
  out += decode_with("GB18030", bytes.substr(piece));
  return out;
}

bool starts_with(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

}  // namespace

std::string decode_text_file(std::string_view bytes) {
  if (is_valid_utf8_fast(bytes)) return std::string(bytes);
  if (starts_with(bytes, "\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (starts_with(bytes, "\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2));
  if (starts_with(bytes, "\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2));
  return decode_gbk(bytes);
}

}  // namespace norvel::tools::detail
