#include "nats/log_mask.hpp"

#include <cctype>

namespace norvel::nats {

namespace {

constexpr std::string_view mask = "***";
constexpr std::string_view user_prefix = "user.";

// Characters that end a subject or an address inside a sentence.
bool ends_token(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '`' || c == '<' ||
         c == '>' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
}

// A subject starts at the beginning of the text or after a character no subject token holds.
bool starts_subject(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  auto const c = static_cast<unsigned char>(text[at - 1]);
  return !(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '$' || c >= 0x80);
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The end of the address that begins at `start`, whose "://" is at `sep`.
std::size_t address_end(std::string_view text, std::size_t sep) {
  auto end = sep + 3;
  while (end < text.size() && !ends_token(text[end])) ++end;
  return end;
}

void append_address(std::string& out, std::string_view address) {
  auto const sep = address.find("://");
  out.append(address.substr(0, sep + 3));
  auto rest = address.substr(sep + 3);
  if (auto const cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto const authority = rest.substr(0, rest.find('/'));
  if (auto const at = authority.rfind('@'); at != std::string_view::npos) {
    out.append(mask);
    out.push_back('@');
    rest.remove_prefix(at + 1);
  }
  out.append(rest);
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      // Take back the scheme already copied and write the address masked.
      auto start = i;
      while (start > 0 && scheme_char(text[start - 1])) --start;
      if (start < i) {
        out.resize(out.size() - (i - start));
        auto const end = address_end(text, i);
        append_address(out, text.substr(start, end - start));
        i = end;
        continue;
      }
    }
    if (text.compare(i, user_prefix.size(), user_prefix) == 0 && starts_subject(text, i)) {
      auto const token = i + user_prefix.size();
      auto end = token;
      while (end < text.size() && text[end] != '.' && !ends_token(text[end])) ++end;
      out.append(user_prefix);
      if (end > token) out.append(mask);
      i = end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace norvel::nats
