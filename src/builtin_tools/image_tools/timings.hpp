// The time limits of the upload and image tools, in one place so tests can shorten them.
#pragma once

#include <chrono>

namespace norvel::tools {

struct ImageToolTimings {
  std::chrono::milliseconds upload_token_request{15'000};
  std::chrono::milliseconds presigned_put{120'000};
  std::chrono::milliseconds image_download{30'000};
};

// Process-wide; read afresh by every exchange.
ImageToolTimings image_tool_timings();
void set_image_tool_timings(ImageToolTimings timings);

}  // namespace norvel::tools
