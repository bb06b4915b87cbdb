// The body of the send_file_to_chat tool: one local file uploaded unchanged as a chat attachment.
#pragma once

#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

inline constexpr std::uint64_t MAX_CHAT_FILE_BYTES = 47185920;  // 45 MiB, itself allowed

// Endings of the whole path text (lower-cased) that mark key, certificate and secret files.
inline constexpr std::array<std::string_view, 12> SENSITIVE_EXTENSIONS{
    ".env", ".key", ".pem", ".pfx", ".p12", ".keystore", ".jks", ".id_rsa", ".rsa", ".ppk", ".gpg", ".asc"};

// Final path components (lower-cased) that are secrets whatever their folder.
inline constexpr std::array<std::string_view, 11> SENSITIVE_FILE_NAMES{
    ".env", ".env.local", ".env.dev", ".env.prod", ".env.production", "id_rsa", "id_dsa", "id_ed25519",
    "id_ecdsa", "shadow", "passwd"};

// The MIME type of the path's extension (the part of its final component after the last dot,
// none for a leading-dot-only or trailing-dot name), looked up ignoring case;
// "application/octet-stream" when there is none or it is unknown.
std::string mime_type_for_path(std::string_view path);

// Checks the file (exists, regular, 1 byte to 45 MiB, not a sensitive name), asks for an upload
// token, reads and PUTs the file, and answers the compact JSON of
// {__norvel_attachment__, backend, caption?, expires_at, filename, local_path, mime_type, size,
// url}. Blocks its thread during the upload, so it runs on the runtime's blocking pool.
// With `limits` the file is opened as tool_target gives it.
Result<std::string> send_file_to_chat_execute(
    nlohmann::json const& args, std::optional<std::vector<common::FolderPermission>> const& limits = std::nullopt);

}  // namespace norvel::tools
