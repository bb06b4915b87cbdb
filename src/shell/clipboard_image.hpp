// Images pasted into the framed web application: saved as files in clipboard_tmp, cleaned up at start.
#pragma once

#include "runtime/clock.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvel::shell {

inline constexpr std::size_t clipboard_image_max_base64 = 50 * 1024 * 1024;
inline constexpr std::chrono::seconds clipboard_image_max_age{86400};

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// "clipboard_tmp" in the application data folder (the roaming data folder joined with the
// application identifier), created when missing. Failures are the texts of generic AppErrors.
Result<std::filesystem::path> clipboard_tmp_dir(AppHandle const& app);

// Writes the decoded image as "{unix ms}_{first 4 digest bytes}.{ext}" and answers its full path.
// Failures are the texts of generic AppErrors.
Result<std::string> save_clipboard_image(AppHandle const& app, std::string_view base64_data,
                                                   std::string_view ext,
                                                   runtime::Clock& clock = runtime::system_clock());

// Deletes files of clipboard_tmp last written more than a day ago; only logs.
void cleanup_expired_clipboard_images(AppHandle const& app, runtime::Clock& clock = runtime::system_clock());

// The start-up task: the clean-up on the blocking pool.
boost::asio::awaitable<void> cleanup_expired_clipboard_images_task(AppHandle app);

}  // namespace norvel::shell
