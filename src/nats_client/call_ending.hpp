// The program's end as tool calls see it: a call still running when the end is asked for is
// answered with a defined text at once, before the connection goes.
#pragma once

#include <string_view>

namespace norvel::cloud {

// The answer of a tool call that the program's end cut short.
inline constexpr std::string_view ending_reply_text = "程序正在退出";

// Marks the end as asked for: every call still waiting for its tool answers ending_reply_text
// at once, and so does every call that arrives later. Any thread; later calls change nothing.
void end_tool_calls();
bool tool_calls_ending();

}  // namespace norvel::cloud
