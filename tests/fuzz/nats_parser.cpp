// The server-side protocol reader gives the same operations and the same verdict however a stream
// is cut into reads: whole, in reads of a few fixed sizes (one byte, a small odd size, a page, a
// socket buffer) and at cut points drawn from the input.
#include "fuzz_check.hpp"
#include "nats/detail/parser.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace norvel;
using nats::detail::Parser;
using nats::detail::ServerOp;

namespace {

struct Outcome {
  std::string ops;
  std::string error;  // empty: the stream was read without error
};

// The length in front of each string, as in "2:ab", keeps a colon, digit or line feed inside its
// bytes from passing for the end of a field.
void render(ServerOp const& op, std::string& out) {
  auto field = [&out](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  out += std::to_string(static_cast<int>(op.kind));
  field(op.text);
  out += std::to_string(op.sid);
  field(op.msg.subject);
  // The prefix tells an empty reply ("1:+") from none ("1:-"); a reply that is itself "-" comes
  // out as "2:+-".
  field(op.msg.reply ? "+" + *op.msg.reply : "-");
  field(op.msg.payload);
  out += std::to_string(op.msg.status);
  field(op.msg.status_description);
  // The 'H' is written even when there are no fields, so empty headers differ from absent ones.
  if (op.msg.headers) {
    out += 'H';
    for (auto const& [name, value] : op.msg.headers->fields()) {
      field(name);
      field(value);
    }
  }
  out += '\n';
}

// The cuts must ascend and stay within the stream, since to - from is unsigned; a repeated cut
// makes an empty read. Operations read before an error are rendered too, so they are compared
// along with the verdict.
Outcome feed(std::string_view stream, std::vector<std::size_t> const& cuts, Parser::Limits limits) {
  Parser parser(limits);
  std::vector<ServerOp> ops;
  Outcome out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    // The last pass runs to the stream's end; with no cuts it is the only one.
    std::size_t const to = i < cuts.size() ? cuts[i] : stream.size();
    auto r = parser.feed(stream.substr(from, to - from), ops);
    from = to;
    if (!r) {
      out.error = r.error().message;
      break;
    }
  }
  for (auto const& op : ops) render(op, out.ops);
  return out;
}

// Cuts lie strictly inside the stream: every(7, 20) gives 7 and 14, and a size up to the step
// gives none. A step of 0 would never end.
std::vector<std::size_t> every(std::size_t step, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const stream = fuzz::as_text(data, size);

  std::vector<std::vector<std::size_t>> splits;
  // One feed call per byte, so only for short inputs.
  if (size <= 4096) splits.push_back(every(1, size));
  splits.push_back(every(7, size));
  splits.push_back(every(4096, size));
  splits.push_back(every(65536, size));
  fuzz::Cuts draw(stream);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t const count = 1 + draw.below(6);
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(draw.below(size + 1));
    // Draws come unordered, and feed needs them ascending.
    std::sort(cuts.begin(), cuts.end());
    splits.push_back(std::move(cuts));
  }

  // The small limits let short inputs exceed them. The whole read is repeated for each, as the
  // verdict depends on the limits.
  for (auto const limits : {Parser::Limits{}, Parser::Limits{.max_control_line = 64, .max_message = 16}}) {
    Outcome const whole = feed(stream, {}, limits);
    for (auto const& cuts : splits) {
      Outcome const split = feed(stream, cuts, limits);
      fuzz::check(split.error == whole.error, "a cut stream gets another verdict",
                  "whole: '" + whole.error + "', cut: '" + split.error + "'");
      fuzz::check(split.ops == whole.ops, "a cut stream gives other operations");
    }
  }
  return 0;
}
