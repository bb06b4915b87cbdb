/*
 * Builds copies of JSON values in which secret-named members are masked. The recursive copy asks
 * for each object key whether it names a secret; that test splits the key into lowercase words and
 * compares whole words, so "tokenizer" does not count as "token".
 */
#include "builtin_tools/detail/redact.hpp"

#include <array>
#include <string>
#include <vector>

namespace norvel::tools::detail {
namespace {

constexpr std::string_view kMask = "<redacted>";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || (c >= '0' && c <= '9'); }

// "authToken" gives "auth" and "token". A run of capitals stays together, so "APIKey" gives the
// single word "apikey".
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    char const c = key[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower(key[i - 1])) flush();  // camelCase boundary
    word.push_back(is_upper(c) ? char(c - 'A' + 'a') : c);
  }
  flush();
  return words;
}

}  // namespace

bool key_names_secret(std::string_view key) {
  constexpr std::array<std::string_view, 5> kSecretWords = {"password", "passwd", "token", "secret",
                                                            "apikey"};
  auto const words = key_words(key);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (auto w : kSecretWords)
      if (words[i] == w) return true;
    // "api_key" and "apiKey" both split into two words, which the single-word list cannot catch.
    if (words[i] == "api" && i + 1 < words.size() && words[i + 1] == "key") return true;
  }
  return false;
}

nlohmann::json redacted_copy(nlohmann::json const& value, bool mask_input) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (auto const& item : value) out.push_back(redacted_copy(item, mask_input));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (auto const& [key, member] : value.items()) {
    // Must come before the secret test: this key contains the word "token" and would otherwise be
    // kept with a mask.
    if (key == "_SYS_AUTH_TOKEN") continue;
    // The whole member is replaced, even an object or array, without descending into it.
    if (key_names_secret(key) || (mask_input && key == "input")) {
      out[key] = kMask;
    } else {
      out[key] = redacted_copy(member, mask_input);
    }
  }
  return out;
}

}  // namespace norvel::tools::detail
