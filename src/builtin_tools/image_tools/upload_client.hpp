// Puts one file's bytes into the platform's file storage: an upload token, then a presigned PUT.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace norvel::tools {

// The most of the upload-token endpoint's answer that is read: a token takes a few hundred bytes,
// and an answer that goes on beyond this fails as unreadable instead of filling memory.
inline constexpr std::size_t UPLOAD_TOKEN_ANSWER_LIMIT = 1 << 20;

// The upload-token endpoint's answer.
struct UploadToken {
  std::string backend;
  std::string presigned_put_url;
  std::string public_url;
  std::uint64_t attachment_ttl_days = 30;
  // Header name to value, each to be sent unchanged with the PUT.
  std::map<std::string, std::string> required_headers;
};

struct UploadRequest {
  std::string token;
  std::string flow_id;
  std::string filename;
  std::string content_type;
  std::string bytes;
  std::uint64_t file_size = 0;
};

// NORVEL_MAIN_API_BASE when it is text that is not blank (kept untrimmed), else the configured
// api_base_url with "/main-api" appended, else the built-in web base with "main-api" appended.
// Read afresh on every call.
std::string main_api_base();
// The main API base without trailing "/" followed by "/files/upload-token".
std::string upload_token_url();

// A plain scan of the text after the first "://": "localhost" (any case), "::1" (brackets
// removed) or any host beginning with "127.". Such hosts are reached without a proxy.
bool is_loopback_url(std::string_view url);

// The operations below block the calling thread for the whole exchange, so they belong on the
// blocking pool; each builds its own client and sends the bearer token only to the main API.

// POST of {content_type, file_size, filename, flow_id} with "Authorization: Bearer <token>".
Result<UploadToken> request_upload_token(std::string const& token, std::string const& flow_id,
                                         std::string const& filename, std::string const& content_type,
                                         std::uint64_t file_size);

// PUT of the bytes with exactly the required headers; success on a 2xx answer.
Result<void> put_presigned_upload(std::string const& url,
                                  std::map<std::string, std::string> const& required_headers,
                                  std::string bytes);

// The token request, then the PUT to its presigned address.
Result<UploadToken> upload_via_token(UploadRequest request);

// "%Y-%m-%dT%H:%M:%SZ" of now (whole seconds) plus `days`; empty when the instant cannot be
// written with a four-digit year or does not fit in 64 bits.
std::string expires_at_from_ttl(std::uint64_t days);
std::string expires_at_from_ttl(std::uint64_t days, std::chrono::system_clock::time_point now);

}  // namespace norvel::tools
