#include "ht_integration/pty_backend/prompt_detector.hpp"

#include "common/utf8.hpp"
#include "ht_integration/detail/regex.hpp"
#include "ht_integration/detail/text_lines.hpp"

#include <array>
#include <memory>
#include <mutex>

namespace norvel::terminal {
namespace {

struct PromptPattern {
  char const* source;
  PromptType kind;
};

// Order matters: the first pattern that matches decides.
constexpr std::array<PromptPattern, 11> kPatterns{{
    {"(?i)(password|passwd|密码|口令)\\s*[:：]\\s*$", PromptType::Password},
    {"(?i)\\[sudo\\]\\s+password\\s+for\\s+\\S+\\s*:\\s*$", PromptType::Password},
    {"(?i)Are you sure you want to continue connecting\\s*\\(yes/no(/\\[fingerprint\\])?\\)\\?\\s*$",
     PromptType::SshConfirmation},
    {"(?i)\\[([YyNn]/[YyNn]|yes/no)\\]\\s*[:?]?\\s*$|\\(([YyNn]/[YyNn]|yes/no)\\)\\s*[:?]?\\s*$",
     PromptType::Confirmation},
    {"(?i)(proceed|continue|install)\\s*\\?\\s*\\([YyNn]/[YyNn]\\)\\s*:?\\s*$",
     PromptType::Confirmation},
    {"(?i)(press\\s+(any\\s+key|enter|return)|按.*键|回车)\\b.*\\s*[.。…·]*\\s*$",
     PromptType::GenericInput},
    {"[A-Za-z]:\\\\[^>]*>\\s*$|^PS\\s+[A-Za-z]:\\\\[^>]*>\\s*$", PromptType::ShellPrompt},
    {"[$#%❯➜]\\s*$", PromptType::ShellPrompt},
    {"^\\S+@\\S+[:\\s~].*[$#%>]\\s*$", PromptType::ShellPrompt},
    {"(?i)(--more--|:\\s*$|lines?\\s+\\d+-\\d+/\\d+)", PromptType::GenericInput},
    {"^.{3,60}[:：]\\s*$", PromptType::GenericInput},
}};

// Each pattern is compiled the first time a test reaches it.
detail::Regex const& pattern(std::size_t i) {
  static std::array<std::once_flag, kPatterns.size()> once;
  static std::array<std::unique_ptr<detail::Regex>, kPatterns.size()> compiled;
  std::call_once(once[i], [i] { compiled[i] = std::make_unique<detail::Regex>(kPatterns[i].source); });
  return *compiled[i];
}

}  // namespace

std::string_view prompt_type_name(PromptType type) {
  switch (type) {
    case PromptType::Password: return "Password";
    case PromptType::SshConfirmation: return "SshConfirmation";
    case PromptType::ShellPrompt: return "ShellPrompt";
    case PromptType::Confirmation: return "Confirmation";
    case PromptType::GenericInput: return "GenericInput";
  }
  return "GenericInput";
}

std::optional<PromptInfo> detect_prompt(std::string_view text) {
  auto const lines = detail::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view const line = common::trim_unicode(*it);
    if (line.empty()) continue;
    for (std::size_t i = 0; i < kPatterns.size(); ++i)
      if (pattern(i).is_match(line)) return PromptInfo{std::string(line), kPatterns[i].kind};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PromptInfo> detect_prompt_at_end(std::string_view text) {
  std::size_t end = text.size();
  // Blank lines are skipped only down to here.
  std::size_t const floor = text.size() > kBlankTailLimit ? text.size() - kBlankTailLimit : 0;
  for (;;) {
    // The line that ends at `end`: back to the line feed before it, looking no further than a
    // prompt line can be long.
    std::size_t const limit = end > kPromptLineLimit ? end - kPromptLineLimit : 0;
    std::size_t start = end;
    while (start > limit && text[start - 1] != '\n') --start;
    if (start != 0 && text[start - 1] != '\n') return std::nullopt;  // longer than a prompt
    std::string_view const line = common::trim_unicode(text.substr(start, end - start));
    if (!line.empty()) {
      // Text that is not UTF-8 matches no pattern; checked once here instead of by every pattern.
      if (!common::is_valid_utf8(line)) return std::nullopt;
      for (std::size_t i = 0; i < kPatterns.size(); ++i)
        if (pattern(i).is_match_in_utf8(line)) return PromptInfo{std::string(line), kPatterns[i].kind};
      return std::nullopt;
    }
    if (start == 0 || start - 1 < floor) return std::nullopt;
    end = start - 1;
  }
}

}  // namespace norvel::terminal
