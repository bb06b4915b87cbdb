/*
 * Finds the start line whose c lines resemble the search text most, mainly by the share of
 * trigrams they have in common. fuzzy_scan works out which starts to try, hands an oversized
 * window to scan_each_candidate, and otherwise lays the lines out with append_normalized, numbers
 * their trigrams through TrigramIds and slides the counts from start to start. Both ways pick by
 * one rule: starts rank from the middle outwards, the first to reach kGoodEnough wins, and failing
 * that the highest score, ties going to the better rank.
 */
#include "builtin_tools/edit/detail/fuzzy_scan.hpp"

#include "builtin_tools/text/unicode_text.hpp"
#include "platform/large_pages.hpp"

#include <algorithm>
#include <limits>

namespace norvel::tools::detail {
namespace {

constexpr double kGoodEnough = 0.95;

// The window's stream takes several bytes per byte of text: megabytes for a file of some
// ten thousand lines, filled once and then read by every candidate.
template <class T>
using StreamVector = std::vector<T, platform::LargePageAllocator<T>>;

// Trigram keys interned to dense ids; linear probing over a power-of-two table. Keys never equal
// the empty marker, since a trigram key leaves bit 63 clear and pair/single keys set bit 63 but
// never every bit.
class TrigramIds {
 public:
  TrigramIds() {
    std::size_t const cap = 4096;
    keys_.assign(cap, kEmpty);
    ids_.resize(cap);
    mask_ = cap - 1;
  }
  std::uint32_t intern(std::uint64_t key) {
    std::size_t slot = hash(key) & mask_;
    while (keys_[slot] != kEmpty) {
      if (keys_[slot] == key) return ids_[slot];
      slot = (slot + 1) & mask_;
    }
    // At most half the slots fill, so a probe always meets an empty one; with 4096 slots the
    // 2049th key makes the table grow. The slot found belongs to the old mask, hence the second
    // lookup.
    if (next_ * 2 >= keys_.size()) {
      grow();
      return intern(key);
    }
    keys_[slot] = key;
    ids_[slot] = next_;
    return next_++;
  }
  std::uint32_t size() const { return next_; }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    auto old_keys = std::move(keys_);
    auto old_ids = std::move(ids_);
    keys_.assign(old_keys.size() * 2, kEmpty);
    ids_.resize(keys_.size());
    mask_ = keys_.size() - 1;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kEmpty) continue;
      // Old keys are distinct, so only a free slot is sought; each keeps its id, since ids already
      // handed out must stay valid.
      std::size_t slot = hash(old_keys[i]) & mask_;
      while (keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
      keys_[slot] = old_keys[i];
      ids_[slot] = old_ids[i];
    }
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> ids_;
  std::size_t mask_ = 0;
  std::uint32_t next_ = 0;
};

// byte_at must already hold one entry: it stays one longer than cps, so that byte_at[j] -
// byte_at[i] is the byte length of code points [i, j).
template <class Cps, class Offsets>
void append_code_points(std::string_view text, Cps& cps, Offsets& byte_at) {
  for (std::size_t i = 0; i < text.size();) {
    auto const d = decode_utf8_at(text, i);
    cps.push_back(d.value);
    byte_at.push_back(byte_at.back() + static_cast<std::uint32_t>(d.length));
    i += d.length;
  }
}

// normalize_for_match of one line, written straight into the stream as code points with the
// byte length each has in the normalised text.
void append_normalized(std::string_view line, StreamVector<char32_t>& cps, StreamVector<std::uint32_t>& byte_at) {
  auto const begin = cps.size();
  bool pending_space = false;
  auto put = [&](char32_t c, std::size_t bytes) {
    cps.push_back(c);
    byte_at.push_back(byte_at.back() + static_cast<std::uint32_t>(bytes));
  };
  for (std::size_t i = 0; i < line.size();) {
    auto const byte = static_cast<unsigned char>(line[i]);
    auto const d = byte < 0x80 ? DecodedChar{byte, 1} : decode_utf8_at(line, i);
    i += d.length;
    if (byte < 0x80 ? (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) : is_unicode_whitespace(d.value)) {
      // Whitespace only marks a space as due, and none is due before the line's first character;
      // it is written when another character follows. So "  a   b " becomes "a b" without trimming
      // afterwards.
      pending_space = cps.size() > begin;
      continue;
    }
    if (pending_space) {
      put(U' ', 1);
      pending_space = false;
    }
    switch (d.value) {
      case U'\u201C':
      case U'\u201D': put(U'"', 1); break;
      case U'\u2018':
      case U'\u2019': put(U'\'', 1); break;
      // One code point becomes three, yet it takes three bytes in UTF-8, so the stream does not
      // outgrow the room reserved from the raw bytes.
      case U'\u2026': put(U'.', 1); put(U'.', 1); put(U'.', 1); break;
      case U'\u2013':
      case U'\u2014': put(U'-', 1); break;
      default: put(d.value, d.length);
    }
  }
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

}  // namespace

std::string join_lines(std::span<std::string_view const> lines, std::size_t first, std::size_t count) {
  std::string out;
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) total += lines[first + k].size() + 1;
  out.reserve(total);
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += '\n';
    out += lines[first + k];
  }
  return out;
}

namespace {

// Each candidate scored on its own, in visiting order; for windows too large for the stream's
// 32-bit offsets.
MatchResult scan_each_candidate(std::span<std::string_view const> lines, std::string_view search,
                                std::size_t ws, std::size_t mid, std::size_t up_last, std::size_t c) {
  MatchResult best;
  // With mid = 15 the starts come as 15, 16, 14, 17, 13 and so on; once one side runs out the
  // other goes on alone.
  std::size_t down = mid + 1, up = mid + 1;  // next candidates are down - 1 and up
  bool take_down = true;
  while (down > ws || up <= up_last) {
    std::size_t p;
    if ((take_down && down > ws) || up > up_last) {
      p = --down;
    } else {
      p = up++;
    }
    take_down = !take_down;
    if (p + c > lines.size()) continue;
    double const score = block_similarity(join_lines(lines, p, c), search);
    if (score > best.score) best = {score, static_cast<std::int64_t>(p), {}};
    if (score >= kGoodEnough) {
      best = {score, static_cast<std::int64_t>(p), {}};
      break;
    }
  }
  if (best.place >= 0) best.text = join_lines(lines, static_cast<std::size_t>(best.place), c);
  return best;
}

}  // namespace

// Normalising the joined lines of a candidate equals joining the normalised non-empty lines with
// one space. So every line is normalised once into one stream of code points (each non-empty line
// followed by a space), every candidate is a contiguous run of that stream, and its trigram counts
// slide along with it: the whole window costs one pass instead of one pass per candidate.
MatchResult fuzzy_scan(std::span<std::string_view const> lines, std::string_view search,
                       std::size_t ws, std::size_t we, std::size_t c) {
  MatchResult none;
  if (search.empty()) return none;
  auto const n_lines = lines.size();
  std::size_t const mid = (ws + we) / 2;
  // With ws = 10, we = 20 and c = 4, mid is 15 and up_last 16, so starts 10 to 16 are tried. With
  // c = 8 up_last is 12, but 15 is still visited, and its block reaches past the window.
  std::size_t const up_last = we >= c ? we - c : 0;
  std::size_t const last = std::max(mid, up_last);  // highest candidate either side visits
  if (c > n_lines) return none;
  std::size_t const last_valid = std::min(last, n_lines - c);
  if (ws > last_valid) return none;

  auto const b = normalize_for_match(search);
  std::vector<char32_t> b_cps;
  {
    std::vector<std::uint32_t> unused{0};
    append_code_points(b, b_cps, unused);
  }

  // Stream of the lines [ws, line_end).
  std::size_t const line_end = last_valid + c;
  std::size_t const count = line_end - ws;
  std::size_t raw_bytes = 0;
  for (std::size_t k = 0; k < count; ++k) raw_bytes += lines[ws + k].size() + 1;
  if (raw_bytes >= std::numeric_limits<std::uint32_t>::max())
    return scan_each_candidate(lines, search, ws, mid, up_last, c);
  StreamVector<char32_t> g;
  StreamVector<std::uint32_t> g_byte{0};
  g.reserve(raw_bytes + 2 * count);
  g_byte.reserve(raw_bytes + 2 * count + 1);
  std::vector<std::size_t> seg_start(count), seg_end(count);
  std::vector<bool> non_empty(count);
  for (std::size_t k = 0; k < count; ++k) {
    seg_start[k] = g.size();
    append_normalized(lines[ws + k], g, g_byte);
    seg_end[k] = g.size();
    non_empty[k] = seg_end[k] > seg_start[k];
    // The space goes after seg_end, so a candidate ending in this line leaves it out while one
    // running on includes it; blank lines add nothing.
    if (non_empty[k]) {
      g.push_back(U' ');
      g_byte.push_back(g_byte.back() + 1);
    }
  }
  // The nearest non-empty line at or after k, and at or before k. For an empty line, "a" and
  // another empty line, next_full is 1, 1, none, none and prev_full none, 1, 1.
  std::vector<std::size_t> next_full(count + 1, kNone), prev_full(count, kNone);
  for (std::size_t k = count; k-- > 0;) next_full[k] = non_empty[k] ? k : next_full[k + 1];
  for (std::size_t k = 0; k < count; ++k)
    prev_full[k] = non_empty[k] ? k : (k ? prev_full[k - 1] : kNone);

  bool const b_has_trigrams = b_cps.size() > 2;
  TrigramIds ids;
  std::uint32_t b_count = 0;
  // The search text is numbered first, so its trigrams hold exactly the ids below b_count, and id
  // < b_count tells whether one occurs in it.
  if (b_has_trigrams) {
    for (std::size_t k = 0; k + 2 < b_cps.size(); ++k)
      ids.intern(pack_trigram(b_cps[k], b_cps[k + 1], b_cps[k + 2]));
    b_count = ids.size();
  }
  StreamVector<std::uint32_t> tri_id;
  if (b_has_trigrams && g.size() > 2) {
    tri_id.resize(g.size() - 2);
    for (std::size_t j = 0; j + 2 < g.size(); ++j)
      tri_id[j] = ids.intern(pack_trigram(g[j], g[j + 1], g[j + 2]));
  }
  std::vector<std::uint32_t> counts(ids.size(), 0);
  std::size_t distinct = 0, common = 0;
  std::size_t cur_lo = 0, cur_hi = 0;  // trigram starts [cur_lo, cur_hi) are counted
  // counts lets a trigram that occurs twice in a candidate survive losing one occurrence; distinct
  // and common change only with the first and the last.
  auto add = [&](std::size_t j) {
    auto const id = tri_id[j];
    if (counts[id]++ == 0) {
      ++distinct;
      if (id < b_count) ++common;
    }
  };
  auto remove = [&](std::size_t j) {
    auto const id = tri_id[j];
    if (--counts[id] == 0) {
      --distinct;
      if (id < b_count) --common;
    }
  };
  // Needs lo and hi that never go back, which ascending starts give. From [0, 5) to [2, 7) it adds
  // 5 and 6, then removes 0 and 1; a jump to cur_hi or beyond clears everything and begins again
  // at lo.
  auto slide_to = [&](std::size_t lo, std::size_t hi) {
    if (lo >= cur_hi) {
      for (auto j = cur_lo; j < cur_hi; ++j) remove(j);
      cur_lo = cur_hi = lo;
    }
    for (; cur_hi < hi; ++cur_hi) add(cur_hi);
    for (; cur_lo < lo; ++cur_lo) remove(cur_lo);
  };

  auto const b_bytes = static_cast<double>(b.size());
  auto score_of = [&](std::size_t p) -> double {
    std::size_t const k0 = p - ws;
    std::size_t const f = next_full[k0];
    std::size_t const l = prev_full[k0 + c - 1];
    // A candidate of blank lines has no stretch in the stream: the nearest non-empty lines lie
    // outside it.
    if (f == kNone || l == kNone || f > l) return block_similarity(join_lines(lines, p, c), search);
    std::size_t const s = seg_start[f], e = seg_end[l];
    std::size_t const a_cps = e - s;
    if (a_cps <= 2) return block_similarity(join_lines(lines, p, c), search);
    if (b.empty()) return 0.0;
    std::size_t const a_len = g_byte[e] - g_byte[s];
    if (a_len == b.size() && a_cps == b_cps.size() &&
        std::equal(g.begin() + static_cast<std::ptrdiff_t>(s),
                   g.begin() + static_cast<std::ptrdiff_t>(e), b_cps.begin()))
      return 1.0;
    auto const lo = std::min(static_cast<double>(a_len), b_bytes);
    auto const hi = std::max(static_cast<double>(a_len), b_bytes);
    // Texts of very unequal length skip the counting: 20 bytes against 100 give 0.2 * 0.5 = 0.1.
    if (2.0 * lo < hi && lo / hi < 0.3) return (lo / hi) * 0.5;
    if (!b_has_trigrams) return 0.0;
    slide_to(s, e - 2);
    // Shared trigrams are in both sets, so they are taken off once: 10 distinct here, 8 in the
    // search text and 6 common make 12, a score of 0.5.
    auto const uni = distinct + b_count - common;
    return static_cast<double>(common) / static_cast<double>(uni);
  };

  // Turns the visiting order into a number: mid gives 0, mid + 1 gives 1, mid - 1 gives 2, mid + 2
  // gives 3.
  auto rank_of = [&](std::size_t p) { return p > mid ? 2 * (p - mid) - 1 : 2 * (mid - p); };

  std::size_t hit = kNone, hit_rank = kNone;
  MatchResult best;
  std::size_t best_rank = kNone;
  for (std::size_t p = ws; p <= last_valid; ++p) {
    double const score = score_of(p);
    std::size_t const rank = rank_of(p);
    if (score >= kGoodEnough) {
      // The loop cannot end at a hit: a later start can lie nearer the middle and so rank better.
      if (rank < hit_rank) {
        hit = p;
        hit_rank = rank;
        best.score = score;
      }
      continue;
    }
    if (hit != kNone) continue;
    // An equal score wins only by a better rank, as if the starts had been visited from the
    // middle; a score of 0 never wins a tie.
    if (score > best.score || (score == best.score && score > 0.0 && rank < best_rank)) {
      best.score = score;
      best.place = static_cast<std::int64_t>(p);
      best_rank = rank;
    }
  }
  // Until here best.place may still name a weaker start seen before the hit.
  if (hit != kNone) {
    best.place = static_cast<std::int64_t>(hit);
  }
  if (best.place < 0) return none;
  best.text = join_lines(lines, static_cast<std::size_t>(best.place), c);
  return best;
}

}  // namespace norvel::tools::detail
