// Diffs from the model: the marker pass gives a cleaned text without a final line feed that a
// second pass returns unchanged, with the same blocks and nothing left to rewrite; the block
// parser then reads it without fault, and never more blocks than the pass counted.
#include "builtin_tools/edit/edit_blocks.hpp"
#include "fuzz_check.hpp"

using namespace norvel;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const diff = fuzz::as_text(data, size);
  auto pass = tools::run_marker_pass(diff);
  if (!pass) return 0;
  auto const& cleaned = pass->cleaned;
  fuzz::check(!cleaned.ends_with('\n'), "the cleaned diff ends with a line feed", cleaned);

  auto again = tools::run_marker_pass(cleaned);
  fuzz::check(bool(again), "the cleaned diff fails a second pass", again ? "" : again.error().message);
  fuzz::check(again->cleaned == cleaned, "a second pass changes the cleaned diff", again->cleaned);
  fuzz::check(again->block_count == pass->block_count, "a second pass counts other blocks");
  fuzz::check(again->rewritten_markers == 0, "a second pass rewrites markers");
  fuzz::check(!again->appended_closing_marker, "a second pass appends a closing marker");

  auto blocks = tools::parse_edit_blocks(*pass);
  if (!blocks) return 0;
  fuzz::check(blocks->size() == pass->block_count, "the parser and the pass count other blocks");
  for (auto const& block : *blocks) {
    (void)tools::unescape_markers(block.search);
    (void)tools::unescape_markers(block.replace);
  }
  return 0;
}
