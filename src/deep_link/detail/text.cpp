/*
 * Walks, checks and converts the text of link parameters. Counting, cutting and checking UTF-8
 * share one walker that reports an ill-formed sequence as an empty view, which a caller counts,
 * replaces or describes. The base64url decoder tests symbols and length before it calls libsodium,
 * so each kind of failure gets its own message.
 */
#include "deep_link/detail/text.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace norvel::deeplink::detail {
namespace {

bool base64url_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Walks the text's characters; `on_char` gets each one's bytes, or an empty view for an
// ill-formed sequence starting at the given offset.
template <class F>
void each_char(std::string_view bytes, F&& on_char) {
  auto const* s = reinterpret_cast<std::uint8_t const*>(bytes.data());
  // Parameters come from one link, far below 2 GiB; longer input is cut rather than wrapped.
  auto const length = static_cast<std::int32_t>(
      std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t const start = i;
    UChar32 c = 0;
    // U8_NEXT moves i forward by at least one byte even on an ill-formed sequence, so the loop
    // ends; a negative c marks such a sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0)
      on_char(std::string_view(), start);
    else
      on_char(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)), start);
  }
}

}  // namespace

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  each_char(utf8, [&](std::string_view, std::int32_t) { ++n; });
  return n;
}

std::string first_chars(std::string_view utf8, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  each_char(utf8, [&](std::string_view ch, std::int32_t) {
    // An ill-formed sequence takes one of the n places and is written as U+FFFD.
    if (taken++ < n) out += ch.empty() ? std::string_view("\xEF\xBF\xBD") : ch;
  });
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::optional<std::string> error;
  each_char(bytes, [&](std::string_view ch, std::int32_t at) {
    if (ch.empty() && !error) error = fmt::format("invalid UTF-8 sequence at byte offset {}", at);
  });
  return error;
}

Result<std::string> decode_base64url(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (base64url_symbol(text[i])) continue;
    auto const byte = static_cast<unsigned char>(text[i]);
    // Only printable ASCII is quoted, so the text stays valid UTF-8 whatever the input.
    if (byte >= 0x20 && byte < 0x7F) return fail("invalid symbol '{}' at offset {}", text[i], i);
    return fail("invalid byte 0x{:02X} at offset {}", byte, i);
  }
  // A lone leftover symbol has 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(std::string("invalid length"));
  // Rounded up: 6 symbols decode to 4 bytes and get 6 / 4 * 3 + 3 = 6, cut to the written length
  // below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  int const rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                   nullptr, &written, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Alphabet and length have passed by now, which leaves the unused bits: "QQ" decodes to 0x41,
  // while "QR" leaves 0001 over and fails.
  if (rc != 0) return fail(std::string("non-zero trailing bits"));
  out.resize(written);
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, so a byte above 0x7F formats as two hex digits: é becomes %C3%A9.
  for (unsigned char c : text) {
    bool const kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept)
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace norvel::deeplink::detail
