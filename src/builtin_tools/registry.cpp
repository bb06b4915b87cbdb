/*
 * Creates one object per built-in tool and serves them by name from a map that is filled on first
 * use and kept for the rest of the process. A lookup runs from is_builtin_tool through
 * find_builtin_tool to builtin_registry, whose static calls build_builtin_registry once. Callers
 * share the same const tool objects, so a tool must be able to serve several calls at a time.
 */
#include "builtin_tools/registry.hpp"

#include "builtin_tools/tools/edit_file_tool.hpp"
#include "builtin_tools/tools/grep_glob_tool.hpp"
#include "builtin_tools/tools/ht_execute_command_tool.hpp"
#include "builtin_tools/tools/ht_send_input_tool.hpp"
#include "builtin_tools/tools/ht_view_output_tool.hpp"
#include "builtin_tools/tools/read_file_tool.hpp"
#include "builtin_tools/tools/read_image_tool.hpp"
#include "builtin_tools/tools/send_file_to_chat_tool.hpp"
#include "builtin_tools/tools/write_or_append_file_tool.hpp"

namespace norvel::tools {

BuiltinRegistry build_builtin_registry() {
  std::shared_ptr<BuiltinTool const> const tools[] = {
      std::make_shared<ReadFileTool>(),         std::make_shared<WriteOrAppendFileTool>(),
      std::make_shared<GrepGlobTool>(),         std::make_shared<EditFileTool>(),
      std::make_shared<SendFileToChatTool>(),   std::make_shared<ReadImageTool>(),
      std::make_shared<AskAboutImagesTool>(),   std::make_shared<HtExecuteCommandTool>(),
      std::make_shared<HtViewOutputTool>(),     std::make_shared<HtSendInputTool>(),
  };
  BuiltinRegistry map;
  // emplace keeps the first entry for a key, so a second tool returning the same name() would be
  // dropped without an error.
  for (auto const& tool : tools) map.emplace(std::string(tool->name()), tool);
  return map;
}

BuiltinRegistry const& builtin_registry() {
  // A function-local static: concurrent first callers wait for the one construction.
  static BuiltinRegistry const registry = build_builtin_registry();
  return registry;
}

std::shared_ptr<BuiltinTool const> find_builtin_tool(std::string_view name) {
  auto const& reg = builtin_registry();
  // The map looks up by std::string, so the view has to be copied.
  auto it = reg.find(std::string(name));
  return it == reg.end() ? nullptr : it->second;
}

bool is_builtin_tool(std::string_view name) { return find_builtin_tool(name) != nullptr; }

}  // namespace norvel::tools
