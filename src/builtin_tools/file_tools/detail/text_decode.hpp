// Turning a text file's bytes into UTF-8 the way read_file shows them.
#pragma once

#include <string>
#include <string_view>

namespace norvel::tools::detail {

// Valid UTF-8 is kept as it is, a leading U+FEFF included. Anything else goes through the
// Encoding Standard's byte-order-mark sniffing (UTF-8, UTF-16LE, UTF-16BE, the mark removed)
// and otherwise the GBK decoder; malformed sequences become U+FFFD. Never fails.
std::string decode_text_file(std::string_view bytes);

}  // namespace norvel::tools::detail
