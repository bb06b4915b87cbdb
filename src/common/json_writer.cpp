#include "common/json_writer.hpp"

#include "common/text_scan.hpp"
#include "common/utf8.hpp"

#include <algorithm>

namespace norvel::common {

namespace {

template <class J>
std::string dump(J const& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Text with nothing to escape and valid UTF-8 stands in the output as it is. The library's writer
// checks and copies it a character at a time, which made a large tool argument cost milliseconds.
bool writes_unchanged(std::string_view text) {
  text.remove_prefix(json_plain_prefix(text));
  for (char const c : text) {
    auto const u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == '"' || u == '\\') return false;
  }
  return is_valid_utf8(text);
}

// Room for a long string and what may follow it, so that the text around a large value is not
// copied again each time the buffer doubles.
void make_room(std::string& out, std::size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  out.reserve(std::max(out.capacity() * 2, out.size() + extra + 4096));
}

template <class J>
void write_string(std::string const& text, std::string& out) {
  if (writes_unchanged(text)) {
    if (text.size() >= 4096) make_room(out, text.size() + 2);
    out += '"';
    out += text;
    out += '"';
  } else {
    out += dump(J(text), -1);
  }
}

// The library's compact text, byte for byte; only strings take the shorter way.
template <class J>
void write_compact(J const& value, std::string& out) {
  switch (value.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string<J>(it.key(), out);
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (auto const& item : value) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      write_string<J>(value.template get_ref<std::string const&>(), out);
      return;
    default:
      out += dump(value, -1);
      return;
  }
}

template <class J>
std::string compact(J const& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

}  // namespace

std::string to_pretty_text(OrderedJson const& value) { return dump(value, 2); }
std::string to_pretty_text(nlohmann::json const& value) { return dump(value, 2); }
std::string to_compact_text(OrderedJson const& value) { return compact(value); }
std::string to_compact_text(nlohmann::json const& value) { return compact(value); }
void append_compact_text(nlohmann::json const& value, std::string& out) { write_compact(value, out); }

}  // namespace norvel::common
