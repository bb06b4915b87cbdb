// Classifies the last visible line of terminal output as a kind of prompt.
#pragma once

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

}  // namespace norvel::terminal
