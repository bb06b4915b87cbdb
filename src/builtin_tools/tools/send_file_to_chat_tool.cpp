/*
 * Presents the tool that delivers a local file to the chat and passes its calls to
 * send_file_to_chat_execute. Like the image tools, it supplies the result of call_folder_limits
 * for these arguments and this tool name, not a file tool context.
 */
#include "builtin_tools/tools/send_file_to_chat_tool.hpp"

#include "builtin_tools/image_tools/send_file_to_chat.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {

std::string_view SendFileToChatTool::name() const { return "send_file_to_chat"; }

std::string_view SendFileToChatTool::description() const {
  return
    "【单向投递】把本地文件原样发送到聊天界面让用户看；本工具不读取/不解析文件内容。";
}

nlohmann::json SendFileToChatTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["file_path"] = {{"type", "string"}, {"description", "本地文件绝对路径"}};
  props["display_name"] = {{"type", "string"},
                           {"description", "在聊天界面显示的文件名（可选，默认用文件原名）"}};
  props["caption"] = {{"type", "string"},
                      {"description", "附加说明文字（可选，例如\"这是您要的销售报表\"）"}};
  // display_name and caption may be left out; the file path alone makes a complete call.
  return object_schema(std::move(props), {"file_path"});
}

ToolOutcome SendFileToChatTool::execute(nlohmann::json arguments) const {
  return send_file_to_chat_execute(arguments, call_folder_limits(arguments, name()));
}

}  // namespace norvel::tools
