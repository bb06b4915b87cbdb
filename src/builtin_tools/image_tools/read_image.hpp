// The shared body of the read_image and ask_about_images tools.
#pragma once

#include "builtin_tools/image_tools/image_source.hpp"
#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::tools {

inline constexpr std::size_t MAX_IMAGE_REFS = 10;

// One distinct reference's result: the record of its uploaded image, or why it failed.
struct ImageLoadOutcome {
  std::string image_ref;
  std::size_t position = 0;
  Result<nlohmann::json> record;
};

// Loads every reference at once and waits for all of them; one failing stops none of the
// others. Outcomes come back in input order.
boost::asio::awaitable<std::vector<ImageLoadOutcome>> read_images_blocking(
    std::vector<std::string> image_refs, std::shared_ptr<std::string const> token,
    std::shared_ptr<std::string const> flow_id, SharedFolderLimits limits = nullptr);

// Checks `image_refs` (1 to 10 non-blank strings, trimmed), the signed-in user and token, and
// answers {"__norvel_images__":true,"errors":[...],"images":[...]} as compact JSON, "errors"
// only when a reference failed. Blocks its thread until every load ends, so it runs on the
// runtime's blocking pool, never on one of its workers. `question` is never read.
// With `limits` local files are opened as tool_target gives them.
Result<std::string> read_image_execute(nlohmann::json const& args,
                                       std::optional<std::vector<common::FolderPermission>> const& limits = std::nullopt);

}  // namespace norvel::tools
