/*
 * Orders semantic versions part by part, the first difference deciding. Both public comparisons go
 * through the three numbers and then the pre-release; one stops there, the other goes on to build
 * metadata. Pre-release and build strings are split at their dots and ranked by the same
 * identifier rules.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace norvel::updater {
namespace {

// The parts are views into `list` and must not outlive its text. Empty parts are kept: "a..b"
// gives three, and an empty list gives one.
std::vector<std::string_view> split_dots(std::string_view list) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = list.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(list.substr(start));
      return parts;
    }
    parts.push_back(list.substr(start, dot - start));
    start = dot + 1;
  }
}

bool all_digits(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length: by magnitude first, then, for build metadata where leading zeros are
// allowed, the longer spelling ranks higher so that "01" and "1" stay distinct.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // With leading zeros gone, length stands for magnitude and no conversion can overflow: "010"
  // becomes "10", longer than "9" and so greater.
  auto strip = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  };
  auto sa = strip(a);
  auto sb = strip(b);
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  auto pa = split_dots(a);
  auto pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]);
    bool nb = all_digits(pb[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(pa[i], pb[i]);
    } else if (na != nb) {
      // A number ranks below text, so "1.0.0-1" comes before "1.0.0-alpha".
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Text compares character by character, so "rc10" ranks below "rc9"; only "rc.10" and "rc.9"
      // compare as numbers.
      c = pa[i].compare(pb[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared parts are equal here, so the longer list wins: "alpha" is below "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Settled before the lists are compared, since an empty string there would rank below "alpha",
  // the reverse of what a release needs.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.pre.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(a.pre, b.pre);
}

std::strong_ordering compare_versions(SemVer const& a, SemVer const& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre.empty()) {
    if (auto c = compare_identifier_lists(a.pre, b.pre); c != 0) return c;
  }
  // Without this check an empty build would split into one empty text part, which outranks a
  // number, and "1.0.0" would rank above "1.0.0+1".
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace norvel::updater
