// Classifies the last visible line of terminal output as a kind of prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

enum class PromptType { Password, SshConfirmation, ShellPrompt, Confirmation, GenericInput };

// The bare member name: "Password", "SshConfirmation", ...
std::string_view prompt_type_name(PromptType type);

struct PromptInfo {
  std::string text;  // the prompt line, trimmed
  PromptType kind = PromptType::GenericInput;
  bool operator==(PromptInfo const&) const = default;
};

// The last line that is not blank, tested against the prompt patterns in order; none when no
// pattern takes it (even if an earlier line was a prompt).
std::optional<PromptInfo> detect_prompt(std::string_view text);

// The same judgement made from the end of the text, so that its cost follows the last lines and
// not the whole output. Beyond what any prompt needs it gives up: a line longer than
// kPromptLineLimit bytes at the end, or more than kBlankTailLimit bytes of blank lines after the
// last line with text, means no prompt.
inline constexpr std::size_t kPromptLineLimit = 4096;
inline constexpr std::size_t kBlankTailLimit = 65536;
std::optional<PromptInfo> detect_prompt_at_end(std::string_view text);

}  // namespace norvel::terminal
