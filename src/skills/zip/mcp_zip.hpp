// The program's rules for MCP server packages: the manifest, and extraction without the shared top folder.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "extraction/archive_input.hpp"

#include <filesystem>
#include <string>

namespace norvel::zip {

// The first "mcp.json" at the top of the package or one folder deep, read as a manifest.
Result<common::McpManifest> read_mcp_manifest_from_zip(extraction::ArchiveInput const& package);

// Extracts the package under `target` with one top folder that every entry shares removed.
// An entry whose path would leave `target` stops the extraction with an error. The entries are
// unpacked beside `target` under the shared placement rule and the archive limits and merged
// into it only once all are in place, so a failed extraction leaves `target` as it was.
Result<void> extract_zip_to_dir(extraction::ArchiveInput const& package, std::filesystem::path const& target);

}  // namespace norvel::zip
