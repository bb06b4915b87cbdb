// Console output from the shell and whatever it runs: the stripper's returning and appending forms
// agree and leave no bell, backspace or carriage return; the prompt-mark scanner takes the same
// marks out, at the same place, and leaves the same text however the stream is cut, and finds a
// mark put into any output.
#include "fuzz_check.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace norvel;
using terminal::PromptMarkScanner;
using terminal::ShellMark;

namespace {

// The nonce the seed corpus was made with.
constexpr std::string_view kNonce = "f0e1d2c3b4a59687";

struct Scan {
  std::string text;
  std::vector<ShellMark> marks;
  std::size_t first_mark_at = std::string::npos;
  PromptMarkScanner::Piece::Last last = PromptMarkScanner::Piece::Last::none;
};

Scan scan(std::string_view stream, std::vector<std::size_t> const& cuts) {
  PromptMarkScanner scanner{std::string(kNonce)};
  Scan out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t const to = i < cuts.size() ? cuts[i] : stream.size();
    auto piece = scanner.feed(stream.substr(from, to - from), out.text);
    from = to;
    out.marks.insert(out.marks.end(), piece.marks.begin(), piece.marks.end());
    if (out.first_mark_at == std::string::npos) out.first_mark_at = piece.first_mark_at;
    if (piece.last != PromptMarkScanner::Piece::Last::none) out.last = piece.last;
  }
  out.text += scanner.finish();
  return out;
}

void check_stripper(std::string_view text) {
  std::string const stripped = terminal::strip_ansi(text);
  std::string appended = "kept\x1b[";
  terminal::strip_ansi_append(text, appended);
  fuzz::check(appended == "kept\x1b[" + stripped, "the appending form differs from the returning one");
  fuzz::check(stripped.size() <= text.size(), "stripping made the text longer");
  fuzz::check(stripped.find_first_of("\a\b\r") == std::string::npos, "a bell, backspace or carriage return is left",
              stripped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const stream = fuzz::as_text(data, size);
  check_stripper(stream);

  Scan const whole = scan(stream, {});
  std::vector<std::vector<std::size_t>> splits;
  if (size <= 2048) {
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < size; ++at) every.push_back(at);
    splits.push_back(std::move(every));
  }
  fuzz::Cuts draw(stream);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t const count = 1 + draw.below(8);
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(draw.below(size + 1));
    std::sort(cuts.begin(), cuts.end());
    splits.push_back(std::move(cuts));
  }
  for (auto const& cuts : splits) {
    Scan const split = scan(stream, cuts);
    fuzz::check(split.text == whole.text, "a cut stream leaves other text", split.text);
    fuzz::check(split.marks == whole.marks, "a cut stream gives other marks");
    fuzz::check(split.first_mark_at == whole.first_mark_at, "a cut stream puts the first mark elsewhere");
    fuzz::check(split.last == whole.last, "a cut stream ends on another kind of mark");
  }

  // A prompt mark put into the middle of the output is found, and only it is taken out there.
  ShellMark const mark{static_cast<int>(size % 256), size % 2 == 1};
  std::size_t const at = size / 2;
  std::string const with_mark = std::string(stream.substr(0, at)) + terminal::prompt_mark_bytes(kNonce, mark) +
                                std::string(stream.substr(at));
  Scan const marked = scan(with_mark, {at + 3});
  fuzz::check(std::find(marked.marks.begin(), marked.marks.end(), mark) != marked.marks.end(),
              "a prompt mark put into the output is not found", with_mark);
  return 0;
}
