/*
 * Presents two image tools, one that loads pictures into the conversation and one that asks a
 * question about them. They share the image_refs property and a single execute, which
 * AskAboutImagesTool inherits from ReadImageTool; the name, description and schema are what the
 * second class changes.
 */
#include "builtin_tools/tools/read_image_tool.hpp"

#include "builtin_tools/image_tools/read_image.hpp"
#include "builtin_tools/tools/file_tool_context.hpp"
#include "builtin_tools/tools/schema.hpp"

namespace norvel::tools {
namespace {

// Used by both schemas, so the bounds of 1 and 10 change together; the "10" in the two tool
// descriptions is separate text. The doubled braces in "items" make an object, where single ones
// would make the array ["type", "string"].
nlohmann::json image_refs_property() {
  return {{"type", "array"},
          {"description",
           "图片来源数组，1-10 个元素。每个元素是：① 本地绝对路径（如 D:\\screenshots\\a.png）② http(s) URL。可混合。"},
          {"items", {{"type", "string"}}},
          {"minItems", 1},
          {"maxItems", 10}};
}

}  // namespace

std::string_view ReadImageTool::name() const { return "read_image"; }

std::string_view ReadImageTool::description() const {
  return
    "把图片直接加载进当前对话上下文，支持多张图（image_refs 数组，本地路径或 URL 混合，单次最多 10 张）。";
}

nlohmann::json ReadImageTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["image_refs"] = image_refs_property();
  return object_schema(std::move(props), {"image_refs"});
}

// name() is virtual, so on an AskAboutImagesTool object call_folder_limits receives
// "ask_about_images".
ToolOutcome ReadImageTool::execute(nlohmann::json arguments) const {
  return read_image_execute(arguments, call_folder_limits(arguments, name()));
}

std::string_view AskAboutImagesTool::name() const { return "ask_about_images"; }

std::string_view AskAboutImagesTool::description() const {
  return
    "带问题问图：你（主 Agent）看不到图像，把图片来源 + 你的问题交给视觉模型，\n"
    "它会直接据图用文字回答你，你无需自己分析图像。\n"
    "支持多张图（image_refs 数组，本地路径或 URL 混合，单次最多 10 张）。";
}

nlohmann::json AskAboutImagesTool::input_schema() const {
  nlohmann::json props = nlohmann::json::object();
  props["image_refs"] = image_refs_property();
  props["question"] = {{"type", "string"}, {"description", "你想就这些图片了解的具体问题（视觉模型会直接据图回答你）。"}};
  return object_schema(std::move(props), {"image_refs", "question"});
}

}  // namespace norvel::tools
