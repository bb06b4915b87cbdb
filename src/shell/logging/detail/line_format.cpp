/*
 * Builds the spdlog formatter that lays out log lines, with a custom flag for the level, and turns
 * the text of a filter setting into a spdlog level.
 */
#include "shell/logging/detail/line_format.hpp"

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace norvel::logging::detail {

namespace {

// spdlog's own level names are lower case and of varying width.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(spdlog::details::log_msg const& msg, std::tm const&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: break;  // error and critical
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // The flag holds no state, so a new one serves as the copy spdlog needs when it clones the
  // formatter.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  // The flag must be added before set_pattern, which compiles the pattern and looks custom flags
  // up as it does so.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e %* %v");
  return f;
}

spdlog::level::level_enum filter_level(std::optional<std::string_view> value) {
  if (!value) return spdlog::level::info;
  std::string name(*value);
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Name {
    std::string_view text;
    spdlog::level::level_enum level;
  };
  static constexpr Name names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  };
  // Whole names are compared: "WARNING" arrives as "warning" and gives warn, while "warn " with a
  // trailing space matches nothing and gives info.
  for (auto const& n : names)
    if (n.text == name) return n.level;
  return spdlog::level::info;
}

}  // namespace norvel::logging::detail
