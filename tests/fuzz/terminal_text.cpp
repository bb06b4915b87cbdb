// Console output from the shell and whatever it runs, with what the shell reported on its channel.
// The stripper's returning and appending forms agree piece by piece and leave no bell, backspace
// or carriage return, and cutting the text only ever leaves more of it; the prompt-mark scanner
// takes the same marks out, at the same place, and leaves the same text however the stream is cut,
// takes nothing out that no report vouches for, and finds a reported mark put into any output; the
// prompt judged from the end of the text is the one judged over all of it.
//
// Input: a first byte whose low three bits give how many report lines follow (each up to a line
// feed) and whose bit 3 asks for a report for every prompt-shaped mark of the stream besides
// (so that the fuzzer reaches marks that count without guessing their tags); the rest is the stream.
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"
#include "ht_integration/pty_backend/prompt_detector.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace norvel;
using terminal::PromptMarkScanner;
using terminal::ShellMark;

namespace {

// What every mark starts with: a prompt's mark for an empty tag, less its closing bell.
std::string const kIntro = [] {
  std::string intro = terminal::prompt_mark_bytes("");
  intro.pop_back();
  return intro;
}();

struct Scan {
  std::string text;
  std::vector<ShellMark> marks;
  std::size_t first_mark_at = std::string::npos;
  PromptMarkScanner::Piece::Last last = PromptMarkScanner::Piece::Last::none;
};

// Every report is on the channel from the start, as the shell sends it before its prompt shows;
// the channel gives each one once.
Scan scan(std::string_view stream, std::vector<std::size_t> const& cuts, std::vector<std::string> reports) {
  PromptMarkScanner scanner([&reports] { return std::exchange(reports, {}); });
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

bool is_subsequence(std::string_view part, std::string_view of) {
  std::size_t at = 0;
  for (char c : of)
    if (at < part.size() && part[at] == c) ++at;
  return at == part.size();
}

std::vector<std::size_t> drawn_cuts(fuzz::Cuts& draw, std::size_t size) {
  std::vector<std::size_t> cuts;
  std::size_t const count = 1 + draw.below(8);
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(draw.below(size + 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

void check_stripper(std::string_view text, std::vector<std::size_t> const& cuts) {
  std::string const whole = terminal::strip_ansi(text);
  fuzz::check(whole.size() <= text.size(), "stripping made the text longer");
  fuzz::check(whole.find_first_of("\a\b\r") == std::string::npos, "a bell, backspace or carriage return is left",
              whole);

  // What the buffer already holds (here a cut sequence of its own) is neither read nor changed.
  std::string const before = "kept\x1b[";
  std::string appended = before;
  std::string returned = before;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t const to = i < cuts.size() ? cuts[i] : text.size();
    terminal::strip_ansi_append(text.substr(from, to - from), appended);
    returned += terminal::strip_ansi(text.substr(from, to - from));
    from = to;
  }
  fuzz::check(appended == returned, "the appending form differs from the returning one", appended);
  // A sequence cut in two stays in both pieces; nothing else changes.
  fuzz::check(is_subsequence(whole, std::string_view(returned).substr(before.size())),
              "a cut text lost what the whole text keeps", returned);
}

// Whether detect_prompt_at_end looks far enough back for `text`: the lines from the end down to
// the last one with text are each within its line limit, and the blank ones within its tail limit.
bool within_prompt_limits(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    std::size_t const feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t const start = feed == std::string_view::npos ? 0 : feed + 1;
    if (end - start > terminal::kPromptLineLimit) return false;
    if (!common::trim_unicode(text.substr(start, end - start)).empty() || start == 0) return true;
    if (text.size() - feed > terminal::kBlankTailLimit) return false;
    end = feed;
  }
}

// The prompt is judged on the stripped output, which holds no carriage return.
void check_prompt(std::string_view stripped) {
  if (!within_prompt_limits(stripped)) return;
  auto const at_end = terminal::detect_prompt_at_end(stripped);
  auto const over_all = terminal::detect_prompt(stripped);
  fuzz::check(at_end == over_all, "the prompt judged from the end differs from the one over all the text",
              at_end ? at_end->text : over_all ? over_all->text : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  unsigned const flags = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  std::vector<std::string> reports;
  for (unsigned i = 0; i < (flags & 7u) && !input.empty(); ++i) {
    std::size_t const end = std::min(input.find('\n'), input.size());
    reports.emplace_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  std::string_view const stream = input;
  if (flags & 8u) {
    // Well below the reports the scanner keeps, so the mark put in below still finds room.
    for (std::size_t at = stream.find(kIntro); at != std::string_view::npos && reports.size() < 40;
         at = stream.find(kIntro, at + 1)) {
      std::string_view const tail = stream.substr(at + kIntro.size());
      std::string_view const tag = tail.substr(0, tail.find('\x07'));
      if (tag.size() != tail.size() && !tag.empty() && tag.size() <= 20 &&
          tag.find_first_not_of("0123456789") == std::string_view::npos)
        reports.push_back(terminal::prompt_report(tag, ShellMark{static_cast<int>(at % 256), at % 3 == 0}));
    }
  }

  fuzz::Cuts draw(input);
  check_stripper(stream, drawn_cuts(draw, stream.size()));
  check_prompt(terminal::strip_ansi(stream));

  // Without a report nothing is a mark: the stream comes out as it went in.
  Scan const unreported = scan(stream, drawn_cuts(draw, stream.size()), {});
  fuzz::check(unreported.text == stream && unreported.marks.empty() &&
                  unreported.last == PromptMarkScanner::Piece::Last::none,
              "a mark nobody reported is taken out", unreported.text);

  Scan const whole = scan(stream, {}, reports);
  std::vector<std::vector<std::size_t>> splits;
  if (stream.size() <= 2048) {
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < stream.size(); ++at) every.push_back(at);
    splits.push_back(std::move(every));
  }
  for (int round = 0; round < 4; ++round) splits.push_back(drawn_cuts(draw, stream.size()));
  for (auto const& cuts : splits) {
    Scan const split = scan(stream, cuts, reports);
    fuzz::check(split.text == whole.text, "a cut stream leaves other text", split.text);
    fuzz::check(split.marks == whole.marks, "a cut stream gives other marks");
    fuzz::check(split.first_mark_at == whole.first_mark_at, "a cut stream puts the first mark elsewhere");
    fuzz::check(split.last == whole.last, "a cut stream ends on another kind of mark");
  }

  // A reported prompt, and the start of the line read there, put into the middle of the output
  // are found and taken out, even when a read ends inside the prompt's mark.
  std::string const tag = "18446744073709551615";
  if (stream.find(tag) != std::string_view::npos) return 0;
  ShellMark const mark{static_cast<int>(size % 256), size % 2 == 1};
  std::string const prompt = terminal::prompt_mark_bytes(tag);
  std::string const start = terminal::start_mark_bytes(tag);
  std::size_t const at = stream.size() / 2;
  std::string const with_mark =
      std::string(stream.substr(0, at)) + prompt + "ls\n" + start + std::string(stream.substr(at));
  reports.push_back(terminal::prompt_report(tag, mark));
  Scan const marked = scan(with_mark, {at + 3}, reports);
  fuzz::check(std::find(marked.marks.begin(), marked.marks.end(), mark) != marked.marks.end(),
              "a reported prompt mark put into the output is not found", with_mark);
  fuzz::check(marked.text.find(prompt) == std::string::npos && marked.text.find(start) == std::string::npos,
              "a mark that counts is left in the text", marked.text);
  return 0;
}
