/*
 * Checks names byte by byte before they become part of a protocol line or a key-value subject,
 * returning ok or the first failure found. Both subject checks share one walk over the tokens and
 * differ only in whether wildcards pass and in the wording of errors. Bucket names and keys are
 * held to explicit ASCII ranges, so the locale has no say.
 */
#include "nats/subject.hpp"

namespace norvel::nats {
namespace {

// Space, tab, CR, LF and every other control byte would split or corrupt a protocol line.
bool printable(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and be refused; the cast
  // lets UTF-8 text through.
  auto const u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

Result<void> check_subject(std::string_view subject, bool wildcards, std::string_view what) {
  if (subject.empty()) return fail("invalid {}: empty", what);
  for (char c : subject)
    if (!printable(c)) return fail("invalid {}: contains a space or control character", what);
  // Each pass takes the token from start to the next dot. "a.b" yields "a" then "b"; "a." leaves
  // start at the end of the text, so the last token is empty and refused.
  std::size_t start = 0;
  for (;;) {
    auto const dot = subject.find('.', start);
    auto const token = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool const last = dot == std::string_view::npos;
    if (token.empty()) return fail("invalid {}: empty token", what);
    // Only a whole token is a wildcard: "a.b*" passes as a literal, while "a.>.b" fails even for
    // subscriptions because ">" is not last.
    if (token == "*" || token == ">") {
      if (!wildcards) return fail("invalid {}: wildcards are not allowed here", what);
      if (token == ">" && !last) return fail("invalid {}: '>' must be the last token", what);
    }
    if (last) return ok();
    start = dot + 1;
  }
}

}  // namespace

Result<void> check_publish_subject(std::string_view subject) {
  return check_subject(subject, false, "subject");
}

Result<void> check_subscribe_subject(std::string_view subject) {
  return check_subject(subject, true, "subscription subject");
}

Result<void> check_queue_group(std::string_view group) {
  if (group.empty()) return fail("invalid queue group: empty");
  for (char c : group)
    if (!printable(c)) return fail("invalid queue group: contains a space or control character");
  return ok();
}

Result<void> check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return fail("invalid header name: empty");
  // A colon ends the name on the wire, so one inside it would shift the rest into the value.
  for (char c : name)
    if (!printable(c) || c == ':') return fail("invalid header name");
  // Spaces and an empty value are fine here, but a line break would start another header field.
  for (char c : value)
    if (c == '\r' || c == '\n') return fail("invalid value of header '{}': contains CR or LF", name);
  return ok();
}

Result<void> check_bucket_name(std::string_view bucket) {
  if (bucket.empty()) return fail("invalid bucket name: empty");
  for (char c : bucket) {
    // No dot is allowed, since the bucket must stay a single token in "$KV.<bucket>.>".
    bool const good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!good) return fail("invalid bucket name '{}'", bucket);
  }
  return ok();
}

Result<void> check_key(std::string_view key) {
  // The key is appended to a subject after a dot, so a dot at either edge would create an empty
  // token.
  if (key.empty() || key.front() == '.' || key.back() == '.') return fail("invalid key");
  for (char c : key) {
    bool const good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '/' || c == '_' || c == '=' || c == '.';
    if (!good) return fail("invalid key");
  }
  return ok();
}

}  // namespace norvel::nats
