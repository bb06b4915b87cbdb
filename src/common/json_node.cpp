/*
 * Parses JSON text into a tree whose nodes remember where they began and ended, and converts such
 * trees to and from nlohmann::json. The parser is a recursive descent over one cursor: value looks
 * at the next character and picks the method for it, object and array call value again one level
 * deeper, and the first error goes straight back up. Numbers stay in the tree as their literal
 * text, checked for range during parsing and converted when a value is asked for.
 */
#include "common/json_node.hpp"

#include "common/text_scan.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

namespace norvel::common {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a real code point; escape has already joined or refused surrogates. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Looks only at the error code, not at where the conversion stopped, so the literal must already
// be known to be all digits after the sign.
bool fits_integer(std::string_view literal) {
  auto const* first = literal.data();
  auto const* last = literal.data() + literal.size();
  if (!literal.empty() && literal.front() == '-') {
    int64_t v;
    return std::from_chars(first, last, v).ec == std::errc{};
  }
  uint64_t v;
  return std::from_chars(first, last, v).ec == std::errc{};
}

// The decimal exponent of the literal's first significant digit, saturated far beyond any double.
int64_t magnitude(std::string_view literal) {
  // Holding the exponent at 2^40 keeps exp * 10 well inside 64 bits, however many digits the text
  // gives it.
  constexpr int64_t cap = int64_t{1} << 40;
  int64_t lead = 0;
  bool seen = false;
  int64_t place = -1;  // digits of the integer part counted so far, minus one
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    ++place;
    if (!seen && literal[i] != '0') {
      seen = true;
      lead = place;
    }
  }
  // Turns the index of the first significant digit into its exponent: 1200 has the 1 at place 0
  // and ends at place 3, so lead is 3.
  if (seen) lead = place - lead;
  if (i < literal.size() && literal[i] == '.') {
    int64_t k = 0;
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      ++k;
      if (!seen && literal[i] != '0') {
        seen = true;
        // In 0.05 the 5 is the second digit after the point, so lead is -2.
        lead = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool const negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    for (; i < literal.size(); ++i) exp = std::min(cap, exp * 10 + (literal[i] - '0'));
    if (negative) exp = -exp;
  }
  // For 12e-400 this is 1 - 400 = -399.
  return std::clamp(lead, -cap, cap) + exp;
}

// A literal whose value is too small for a double reads as zero of its sign, as the readers in
// common use take it; one too large is refused. The standard conversion reports both alike (out
// of range, nothing stored), and those values lie far from 1 on either side, so the order of
// magnitude tells them apart.
std::optional<double> literal_double(std::string_view literal) {
  double out = 0;
  auto const r = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (r.ec == std::errc{}) return std::isfinite(out) ? std::optional(out) : std::nullopt;
  // 1e-400 has magnitude -400 and reads as 0.0; 1e400 has magnitude 400 and falls through to no
  // value.
  if (r.ec == std::errc::result_out_of_range && magnitude(literal) < 0)
    return literal.starts_with('-') ? -0.0 : 0.0;
  return std::nullopt;
}

// A cursor of three fields that must move together: i_ is the byte offset, line_ starts at 1, and
// column_ counts the bytes of the current line already consumed. Use advance to move it; the run
// of plain characters in string is the one step that moves the fields by hand.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<JsonNode> document() {
    skip_ws();
    JsonNode root;
    if (auto r = value(root, 0); !r) return r.error();
    skip_ws();
    // A text holds exactly one value: `1 2` fails here at column 3.
    if (i_ < in_.size()) return err_peek("trailing characters");
    return root;
  }

 private:
  bool at_end() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }
  // This is the character just consumed, while peek_pos is the next one. After two characters on a
  // line they give columns 2 and 3; right after a line feed this one gives column 0.
  JsonPos here() const { return {line_, column_}; }
  JsonPos peek_pos() const { return {line_, column_ + 1}; }

  void advance() {
    if (in_[i_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end() && is_ws(peek())) advance();
  }

  // For the end of the text and for characters already consumed; err_peek is for a next character
  // that does not fit.
  Error err_here(std::string m) const { return json_error(std::move(m), here()); }
  Error err_peek(std::string m) const { return json_error(std::move(m), peek_pos()); }

  // The caller has skipped white space and passes a fresh node, because the branches fill in only
  // what their kind needs.
  Result<void> value(JsonNode& node, int depth) {
    if (at_end()) return err_here("EOF while parsing a value");
    node.start = peek_pos();
    char const c = peek();
    Result<void> r = ok();
    switch (c) {
      case '"':
        node.kind = JsonNode::Kind::String;
        r = string(node.text);
        break;
      case '{':
        // depth counts the containers already open, so json_max_depth nested ones pass and the
        // next is refused at its bracket. Without the limit, deeply nested text could exhaust the
        // call stack.
        if (depth >= json_max_depth) return err_peek("recursion limit exceeded");
        r = object(node, depth + 1);
        break;
      case '[':
        if (depth >= json_max_depth) return err_peek("recursion limit exceeded");
        r = array(node, depth + 1);
        break;
      case 't':
        node.kind = JsonNode::Kind::Bool;
        node.boolean = true;
        r = ident("true");
        break;
      case 'f':
        node.kind = JsonNode::Kind::Bool;
        // The boolean is not set here; it keeps the value a fresh node has.
        r = ident("false");
        break;
      case 'n':
        node.kind = JsonNode::Kind::Null;
        r = ident("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number(node);
        } else {
          return err_peek("expected value");
        }
    }
    if (!r) return r;
    // The last character of the value, taken before the caller skips white space. Type errors on
    // scalars and missing-field errors use it.
    node.end = here();
    return ok();
  }

  // Does not look at what follows the word: `truex` passes here and fails in the caller, at top
  // level as trailing characters.
  Result<void> ident(std::string_view word) {
    for (char w : word) {
      if (at_end()) return err_here("EOF while parsing a value");
      if (peek() != w) return err_peek("expected ident");
      advance();
    }
    return ok();
  }

  Result<void> digits() {
    if (at_end()) return err_here("EOF while parsing a value");
    // At least one digit is needed, which refuses `-x`, `1.x` and `1e+x`.
    if (peek() < '0' || peek() > '9') return err_peek("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    return ok();
  }

  Result<void> number(JsonNode& node) {
    size_t const begin = i_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (at_end()) return err_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero stands alone: `0`, `-0` and `0.5` pass, `01` does not.
      if (!at_end() && peek() >= '0' && peek() <= '9') return err_peek("invalid number");
    } else if (auto r = digits(); !r) {
      return r;
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (auto r = digits(); !r) return r;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (auto r = digits(); !r) return r;
    }
    // Kept as written, so a large 64-bit integer does not lose digits by passing through a double.
    node.text.assign(in_.substr(begin, i_ - begin));
    if (is_float) {
      if (!literal_double(node.text)) return err_here("number out of range");
      node.kind = JsonNode::Kind::Float;
    } else {
      // An integer beyond 64 bits still passes if a double can hold its size. 20000000000000000000
      // is accepted here; an integer field then refuses it as an invalid value, while a free value
      // takes it as a double.
      if (!fits_integer(node.text) && !literal_double(node.text)) return err_here("number out of range");
      node.kind = JsonNode::Kind::Integer;
    }
    return ok();
  }

  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return err_here("EOF while parsing a string");
      int const h = hex_digit(peek());
      if (h < 0) return err_peek("invalid escape");
      advance();
      // Most significant digit first: `00e9` goes through 0, 0, 14 and 233.
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  }

  Result<void> escape(std::string& out) {
    if (at_end()) return err_here("EOF while parsing a string");
    char const e = peek();
    // Consumed before it is judged, so the error for an unknown escape points at this character
    // itself.
    advance();
    switch (e) {
      case '"': out += '"'; return ok();
      case '\\': out += '\\'; return ok();
      case '/': out += '/'; return ok();
      case 'b': out += '\b'; return ok();
      case 'f': out += '\f'; return ok();
      case 'n': out += '\n'; return ok();
      case 'r': out += '\r'; return ok();
      case 't': out += '\t'; return ok();
      case 'u': break;
      default: return err_here("invalid escape");
    }
    auto first = hex4();
    if (!first) return first.error();
    uint32_t cp = *first;
    // A trailing surrogate may only come second in a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return err_here("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // i_ never passes the end, so substr cannot throw; a tail shorter than two characters
      // compares unequal and counts as a lone surrogate.
      if (in_.substr(i_, 2) != "\\u") return err_here("lone leading surrogate in hex escape");
      advance();
      advance();
      auto second = hex4();
      if (!second) return second.error();
      if (*second < 0xDC00 || *second > 0xDFFF) return err_here("invalid unicode code point");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return ok();
  }

  // Appends to out, so out must arrive empty. The cursor stands on the opening quote.
  Result<void> string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (at_end()) return err_here("EOF while parsing a string");
      auto const c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return ok();
      }
      if (c == '\\') {
        advance();
        if (auto r = escape(out); !r) return r;
      } else if (c < 0x20) {
        // A raw line feed or tab inside a string is refused too; it has to be written as an
        // escape.
        return err_peek("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        // A run of plain characters holds no line feed, so it moves the column only; taken whole,
        // a long text value costs one copy instead of a step per character.
        std::size_t const end = i_ + json_plain_prefix(in_.substr(i_));
        out.append(in_.substr(i_, end - i_));
        // These two lines stand in for advance, so both must move by the same length.
        column_ += static_cast<uint32_t>(end - i_);
        i_ = end;
      } else {
        auto const* s = reinterpret_cast<uint8_t const*>(in_.data());
        int32_t next = static_cast<int32_t>(i_);
        UChar32 cp;
        U8_NEXT(s, next, static_cast<int32_t>(in_.size()), cp);
        // U8_NEXT gives a negative code point for a malformed or cut-off sequence, which is
        // refused before its bytes are copied.
        if (cp < 0) return err_peek("invalid unicode code point");
        // The bytes are copied as they stand. Columns count bytes, so a three-byte character moves
        // the column by three.
        out.append(in_.substr(i_, static_cast<size_t>(next) - i_));
        while (i_ < static_cast<size_t>(next)) advance();
      }
    }
  }

  Result<void> object(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Object;
    advance();  // {
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      return ok();
    }
    while (true) {
      if (at_end()) return err_here("EOF while parsing an object");
      if (peek() != '"') return err_peek("key must be a string");
      JsonMember member;
      if (auto r = string(member.key); !r) return r;
      // Taken before white space is skipped, so it is the key's closing quote; StructReader
      // reports a duplicate field there.
      member.key_end = here();
      skip_ws();
      if (at_end()) return err_here("EOF while parsing an object");
      if (peek() != ':') return err_peek("expected `:`");
      advance();
      skip_ws();
      if (auto r = value(member.value, depth); !r) return r;
      // Names are not compared, so a repeated one stays as a second member in text order. Each
      // user decides: StructReader fails on a declared one, find and free_value take the later.
      node.members.push_back(std::move(member));
      skip_ws();
      if (at_end()) return err_here("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        return ok();
      }
      if (peek() != ',') return err_peek("expected `,` or `}`");
      advance();
      skip_ws();
      // Looks past the comma so that `{"a":1,}` is reported as a trailing comma at the brace, not
      // as a key that is no string.
      if (!at_end() && peek() == '}') return err_peek("trailing comma");
    }
  }

  Result<void> array(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Array;
    advance();  // [
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      return ok();
    }
    while (true) {
      // A new node for each turn, since value expects one and the last was moved away.
      JsonNode item;
      if (auto r = value(item, depth); !r) return r;
      node.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return err_here("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        return ok();
      }
      if (peek() != ',') return err_peek("expected `,` or `]`");
      advance();
      skip_ws();
      // Without this test `[1,]` would go back to value and fail with "expected value".
      if (!at_end() && peek() == ']') return err_peek("trailing comma");
    }
  }

  std::string_view in_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
};

}  // namespace

// Searches from the back, so the last member of a repeated name wins. The pointer leads into
// members and is good only while that vector stays unchanged.
JsonMember const* JsonNode::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

Error json_error(std::string message, std::optional<JsonPos> pos) {
  // Nodes built by to_node have no positions, so their errors end without one.
  if (!pos) return fail(std::move(message));
  return fail("{} at line {} column {}", message, pos->line, pos->column);
}

Result<JsonNode> parse_json(std::string_view text) { return Parser(text).document(); }

namespace {

// One body for both: a tree given up moves its strings instead of copying them.
template <class Node>
nlohmann::json free_value(Node&& node) {
  using K = JsonNode::Kind;
  // Node is deduced as a reference for a tree that is only read and as a plain type for one given
  // up, which decides between copying and moving.
  constexpr bool moving = !std::is_lvalue_reference_v<Node>;
  // Carries that choice down to the children. A loop variable is an lvalue, so handing it on
  // plainly would copy everything below the top level.
  auto pass = [](auto& part) -> decltype(auto) {
    if constexpr (moving)
      return std::move(part);
    else
      return std::as_const(part);
  };
  switch (node.kind) {
    case K::Null: return nullptr;
    case K::Bool: return node.boolean;
    case K::String:
      if constexpr (moving) return std::move(node.text);
      else return node.text;
    case K::Integer: {
      auto const* first = node.text.data();
      auto const* last = first + node.text.size();
      int64_t i;
      // Signed comes first, so 5 and -5 get the same integer type. 9223372036854775808 is one too
      // large for it and becomes unsigned, and anything beyond 64 bits becomes a double.
      if (std::from_chars(first, last, i).ec == std::errc{}) return i;
      uint64_t u;
      if (std::from_chars(first, last, u).ec == std::errc{}) return u;
      return literal_double(node.text).value_or(0.0);
    }
    // Literals from the parser have passed the range check. The zero is for other text, such as
    // the `null` that to_node gets when nlohmann::json dumps a NaN.
    case K::Float: return literal_double(node.text).value_or(0.0);
    case K::Array: {
      auto out = nlohmann::json::array();
      for (auto& item : node.items) out.push_back(free_value(pass(item)));
      return out;
    }
    case K::Object: {
      auto out = nlohmann::json::object();
      // Assignment lets a later member of the same name replace the earlier one.
      for (auto& m : node.members) out[m.key] = free_value(pass(m.value));
      return out;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json to_free_value(JsonNode const& node) { return free_value(node); }
nlohmann::json to_free_value(JsonNode&& node) { return free_value(std::move(node)); }

// Rebuilds the tree form from a value in memory, so that the same read_value functions serve both
// sources.
JsonNode to_node(nlohmann::json const& value) {
  using K = JsonNode::Kind;
  JsonNode node;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      node.kind = K::Bool;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      node.kind = K::Integer;
      // The decimal text takes the same way through integer_literal as a parsed number, with the
      // same range checks.
      node.text = value.dump();
      break;
    case nlohmann::json::value_t::number_float:
      node.kind = K::Float;
      // The kind stays Float even for a whole number: 5.0 is dumped as `5.0`, and an integer field
      // refuses it.
      node.text = value.dump();
      break;
    case nlohmann::json::value_t::string:
      node.kind = K::String;
      node.text = value.get_ref<std::string const&>();
      break;
    case nlohmann::json::value_t::array:
      node.kind = K::Array;
      for (auto const& item : value) node.items.push_back(to_node(item));
      break;
    case nlohmann::json::value_t::object:
      node.kind = K::Object;
      for (auto const& [k, v] : value.items()) node.members.push_back({k, std::nullopt, to_node(v)});
      break;
    // Null, binary and discarded values keep the kind a fresh node has.
    default:
      break;
  }
  return node;
}

}  // namespace norvel::common
