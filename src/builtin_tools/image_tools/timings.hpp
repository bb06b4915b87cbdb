// The time limits of the upload and image tools, in one place so tests can shorten them.
#pragma once

#include <chrono>
#include <functional>

namespace norvel::tools {

struct ImageToolTimings {
  std::chrono::milliseconds upload_token_request{15'000};
  std::chrono::milliseconds presigned_put{120'000};
  std::chrono::milliseconds image_download{30'000};
  // The processor time one picture's decoding and scaling may take; past it the normalisation
  // ends with an error. Sized so that a picture of any structure is answered within two seconds
  // of processor time, while a 100-megapixel photo still decodes on a desktop processor.
  std::chrono::milliseconds decode_cpu{1'500};
};

// Process-wide; read afresh by every exchange and every normalisation.
ImageToolTimings image_tool_timings();
void set_image_tool_timings(ImageToolTimings timings);

// The processor time the calling thread has used, which the decode limit is measured on. Tests
// put a clock of their own here; an empty one restores the system's.
using ThreadCpuClock = std::function<std::chrono::nanoseconds()>;
ThreadCpuClock decode_cpu_clock();
void set_decode_cpu_clock(ThreadCpuClock clock);

}  // namespace norvel::tools
