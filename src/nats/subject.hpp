// Checks for subjects, queue groups, header fields and key-value names built from outside input.
#pragma once

#include "common/result.hpp"

#include <string_view>

namespace norvel::nats {

// Error texts never repeat the checked text: subjects carry secrets.

// A subject a message is published to, or a reply subject: dot-separated, non-empty tokens of
// printable bytes, no wildcard tokens.
Result<void> check_publish_subject(std::string_view subject);

// A subject a subscription listens on: as above, but "*" may stand for any one token and ">" for
// the rest of the subject when it is the last token.
Result<void> check_subscribe_subject(std::string_view subject);

Result<void> check_queue_group(std::string_view group);

// A header name (printable, no ':') and value (no CR or LF).
Result<void> check_header(std::string_view name, std::string_view value);

// Key-value bucket names: letters, digits, '-' and '_'.
Result<void> check_bucket_name(std::string_view bucket);

// Key-value keys: letters, digits and "-/_=.", neither beginning nor ending with '.'.
Result<void> check_key(std::string_view key);

}  // namespace norvel::nats
