// The strict JSON reader against nlohmann's reader: the same texts accepted (but for what ours
// refuses on purpose: a byte-order mark, nesting beyond its limit, a raw NUL byte), the same
// values read, and every value read written and read back unchanged.
#include "common/json_node.hpp"
#include "common/json_writer.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

using namespace norvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = fuzz::as_text(data, size);
  auto ours = common::parse_json(text);
  auto const reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  // nlohmann's lexer takes a NUL byte where a token may start for the end of the input (it is
  // written for C strings), so "6\0x" reads there as 6. JSON has no place for a raw NUL: between
  // tokens it is no whitespace and inside a string it is a control character, so ours refuses
  // every text that holds one, and the reference's verdict on such a text says nothing.
  bool const has_nul = text.find('\0') != std::string_view::npos;
  bool const theirs_ok = !reference.is_discarded() && !has_nul;

  if (!ours) {
    auto const& message = ours.error().message;
    bool const on_purpose = message.starts_with("recursion limit exceeded") || text.starts_with("\xEF\xBB\xBF");
    fuzz::check(on_purpose || !theirs_ok, "a text the reference reads is refused", message);
    fuzz::check(message.find(" at line ") != std::string::npos, "an error without its position", message);
    return 0;
  }
  fuzz::check(!has_nul, "a text with a raw NUL byte is read", text);
  fuzz::check(theirs_ok, "a text the reference refuses is read", text);

  nlohmann::json const value = common::to_free_value(*ours);
  fuzz::check(value == reference, "a value differs from the reference's", common::to_compact_text(value));

  std::string const written = common::to_compact_text(value);
  auto again = common::parse_json(written);
  fuzz::check(bool(again), "the written text does not read", written);
  fuzz::check(common::to_free_value(*again) == value, "the written text reads as another value", written);
  fuzz::check(common::to_free_value(common::to_node(value)) == value, "a value in memory converts to another", written);
  return 0;
}
