// What this build was made for: its region and profile, the identifier and scheme they imply.
#pragma once

#include <string_view>

namespace norvel::shell::build {

inline constexpr std::string_view region = "Cn";
inline constexpr std::string_view region_code = "cn";
inline constexpr std::string_view profile = "Release";
inline constexpr std::string_view profile_mode = "release";
inline constexpr std::string_view expected_identifier = "com.pelmax.desktop.cn";
inline constexpr std::string_view deep_link_scheme = "pelmax-desktop-cn";

}  // namespace norvel::shell::build
