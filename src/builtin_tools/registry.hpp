// The process-wide registry of the ten built-in tools, keyed by exact tool name.
#pragma once

#include "builtin_tools/builtin_tool.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvel::tools {

// Built once, then only read: lookups need no lock. Enumeration order is the map's own and
// carries no meaning; callers that need a stable order sort.
using BuiltinRegistry = std::unordered_map<std::string, std::shared_ptr<BuiltinTool const>>;

BuiltinRegistry const& builtin_registry();

// Creates one object of each tool in registration order, each entered under its own name().
BuiltinRegistry build_builtin_registry();

// Case-sensitive, byte-exact; nullptr for a name that is not registered.
std::shared_ptr<BuiltinTool const> find_builtin_tool(std::string_view name);
bool is_builtin_tool(std::string_view name);

}  // namespace norvel::tools
