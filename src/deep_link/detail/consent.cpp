/*
 * Words the questions a link raises, in English or Chinese, and takes them to the user. The
 * question builders only format text; ask and ask_again hand the result to the shared question
 * service, wait for the answer and log it. Names go through one_line, while commands, arguments
 * and prompts go through quoted_value, so a value cannot add lines of its own to a message. An
 * origin is inserted as given, so callers must pass it already in shown form, as package_address
 * returns it.
 */
#include "deep_link/detail/consent.hpp"

#include "common/i18n.hpp"
#include "deep_link/detail/shown_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::deeplink::detail {
namespace {

// An exact match: "en" or "en-GB" gets the Chinese text, like every other locale.
bool english(std::string_view locale) { return locale == "en-US"; }

// The most variable names listed on their line.
constexpr std::size_t shown_name_count = 16;

// Names only: the values may be secrets, and the user judges a server by what it is given.
std::string env_names(common::McpLaunch const& launch, std::map<std::string, std::string> const& env,
                      std::string_view none) {
  // The launch's own names come first, then those of env it lacks, so a shared name is listed
  // once: launch {A} with env {A, B} gives "A, B".
  std::vector<std::string> names;
  for (auto const& [name, value] : launch.env) names.push_back(name);
  for (auto const& [name, value] : env) {
    if (!launch.env.contains(name)) names.push_back(name);
  }
  if (names.empty()) return std::string(none);
  std::string out;
  // Twenty names give the first 16 and then ", … (+4)"; each name is cut at 60 characters, half
  // the usual limit, to keep the line short.
  for (std::size_t i = 0; i < names.size() && i < shown_name_count; ++i) {
    if (!out.empty()) out += ", ";
    out += one_line(names[i], 60);
  }
  if (names.size() > shown_name_count) out += fmt::format(", … (+{})", names.size() - shown_name_count);
  return out;
}

// argument_lines fills the last text as a format at run time, so both versions must keep exactly
// one {}: 18 arguments end with "… and 2 more". Listed arguments each start on a new line, while
// the text for none stays beside the label.
std::string arguments(std::vector<std::string> const& args, bool en) {
  return en ? argument_lines(args, "(none)", "… and {} more") : argument_lines(args, "（无）", "……另有 {} 个参数");
}

std::string title(std::string_view locale) { return english(locale) ? "Confirm" : "确认操作"; }

}  // namespace

std::string consent_locale() { return common::get_initial_locale(); }

// The wording promises that the launch command is shown before anything is installed, so a yes
// here has to be followed by launch_question, not by the installation.
Question download_question(std::string_view locale, std::string_view server, std::string_view origin) {
  if (english(locale)) {
    return {title(locale), fmt::format("A web link asks to install the MCP server \"{}\".\n\nDownloaded from: {}\n\n"
                                       "Its launch command is shown before anything is installed. Download it?",
                                       one_line(server), origin)};
  }
  return {title(locale), fmt::format("一个网页链接请求安装 MCP 服务器“{}”。\n\n下载来源：{}\n\n"
                                     "安装前还会显示它的启动命令。是否下载？",
                                     one_line(server), origin)};
}

// One yes covers both download and installation here; unlike download_question, the text announces
// no second question.
Question skill_question(std::string_view locale, std::string_view skill, std::string_view origin) {
  if (english(locale)) {
    return {title(locale), fmt::format("A web link asks to install the skill \"{}\".\n\nDownloaded from: {}\n\n"
                                       "A skill can bring scripts that run on this computer with your rights. "
                                       "Download and install it?",
                                       one_line(skill), origin)};
  }
  return {title(locale), fmt::format("一个网页链接请求安装技能“{}”。\n\n下载来源：{}\n\n"
                                     "技能可以带有以你的权限在本机运行的脚本。是否下载并安装？",
                                     one_line(skill), origin)};
}

// Quoting each argument on its own line keeps the boundaries visible: the single argument "a b"
// cannot be taken for "a" and "b".
Question launch_question(std::string_view locale, std::string_view server, common::McpLaunch const& launch,
                         std::map<std::string, std::string> const& env) {
  bool const en = english(locale);
  if (en) {
    return {title(locale),
            fmt::format("Install and start the MCP server \"{}\"?\n\nCommand: {}\nArguments: {}\n"
                        "Environment variables: {}\n\nIt will run on this computer with your rights.",
                        one_line(server), quoted_value(launch.command), arguments(launch.args, en),
                        env_names(launch, env, "(none)"))};
  }
  // The placeholders are filled by position, so a reworded translation must keep the order server,
  // command, arguments, variables.
  return {title(locale), fmt::format("是否安装并启动 MCP 服务器“{}”？\n\n启动命令：{}\n参数：{}\n环境变量：{}\n\n"
                                     "它将以你的权限在本机运行。",
                                     one_line(server), quoted_value(launch.command), arguments(launch.args, en),
                                     env_names(launch, env, "（无）"))};
}

Question manage_question(std::string_view locale, ManageOp op, std::string_view server,
                         common::McpLaunch const* launch) {
  bool const en = english(locale);
  auto const name = one_line(server);
  std::string what;
  // There is no default, so an operation without a case here would give a question with an empty
  // message.
  switch (op) {
    case ManageOp::Start:
      what = en ? fmt::format("A web link asks to start the MCP server \"{}\".", name)
                : fmt::format("一个网页链接请求启动 MCP 服务器“{}”。", name);
      // Only Start reads launch; when it is null the command is left out and the question is still
      // asked.
      if (launch) {
        what += en ? fmt::format("\n\nCommand: {}\nArguments: {}", quoted_value(launch->command), arguments(launch->args, en))
                   : fmt::format("\n\n启动命令：{}\n参数：{}", quoted_value(launch->command), arguments(launch->args, en));
      }
      what += en ? "\n\nStart it?" : "\n\n是否启动？";
      break;
    case ManageOp::Stop:
      what = en ? fmt::format("A web link asks to stop the MCP server \"{}\".\n\nStop it?", name)
                : fmt::format("一个网页链接请求停止 MCP 服务器“{}”。\n\n是否停止？", name);
      break;
    case ManageOp::Uninstall:
      what = en ? fmt::format("A web link asks to uninstall the MCP server \"{}\": its folder and its configuration "
                              "will be deleted.\n\nUninstall it?",
                              name)
                : fmt::format("一个网页链接请求卸载 MCP 服务器“{}”，其目录和配置将被删除。\n\n是否卸载？", name);
      break;
  }
  return {title(locale), std::move(what)};
}

// The prompt gets 200 characters instead of the usual 120. Line breaks appear as "\n" and count as
// two, and a cut shows as "…" after the closing quote.
Question send_question(std::string_view locale, std::string_view flow_id, std::string_view prompt) {
  if (english(locale)) {
    return {title(locale), fmt::format("A web link asks to send this prompt at once in the chat of the flow \"{}\":\n\n"
                                       "{}\n\nSend it now? If not, the prompt is only filled in and you decide "
                                       "whether to send it.",
                                       one_line(flow_id), quoted_value(prompt, 200))};
  }
  return {title(locale), fmt::format("一个网页链接请求在流程“{}”的对话中立即发送以下提示词：\n\n{}\n\n"
                                     "是否立即发送？不同意时只填入提示词，由你决定是否发送。",
                                     one_line(flow_id), quoted_value(prompt, 200))};
}

// Any kind other than exactly "skill" is worded as an MCP server.
std::string name_mismatch_text(std::string_view locale, std::string_view kind, std::string_view found,
                               std::string_view asked) {
  bool const skill = kind == "skill";
  if (english(locale)) {
    return fmt::format("The package holds the {} \"{}\", not \"{}\" that was asked about; nothing was installed",
                       skill ? "skill" : "MCP server", one_line(found), one_line(asked));
  }
  // The space before "MCP" belongs to that word alone, since "技能" needs none after the Chinese
  // text.
  return fmt::format("安装包中的{}是“{}”，不是确认安装的“{}”，未安装", skill ? "技能" : " MCP 服务器", one_line(found),
                     one_line(asked));
}

std::string request_of(DeepLinkContext const& ctx) {
  // Lengths first, so no value can pass for a separator.
  std::string out = fmt::format("{}:{}", ctx.action.size(), ctx.action);
  // A segment "x/1:y" gives "/5:x/1:y", while the two segments "x" and "y" give "/1:x/1:y".
  for (auto const& segment : ctx.sub_path) out += fmt::format("/{}:{}", segment.size(), segment);
  // The map is walked in key order, so links that differ only in the order of their parameters
  // give the same text. A run-flow link for "f1" with autosend=1 becomes
  // "8:run-flow/2:f1&8:autosend=1:1".
  for (auto const& [key, value] : ctx.params) out += fmt::format("&{}:{}={}:{}", key.size(), key, value.size(), value);
  return out;
}

// Returns the full answer rather than a bool, because callers such as run_flow_action treat merged
// and dropped differently from declined. The action is a view read again after the wait, so its
// text, like the host, must outlive the coroutine; a literal does.
boost::asio::awaitable<LinkQuestions::Answer> ask(DeepLinkHost& host, std::string_view action, std::string request,
                                                  Question question) {
  auto const services = deep_link_services();
  auto asking = services.questions->ask(host, *services.clock, services.timings.questions, std::string(action),
                                        std::move(request), std::move(question.title), std::move(question.message));
  auto const answer = co_await std::move(asking);
  if (answer == LinkQuestions::Answer::accepted) spdlog::info("[DeepLink:{}] 用户已确认", action);
  if (answer == LinkQuestions::Answer::declined) spdlog::warn("[DeepLink:{}] 用户未同意，未执行", action);
  co_return answer;
}

// No request text is passed, unlike in ask, and each outcome but acceptance comes back as false.
// The action's text must last until the answer here too, as it is logged afterwards.
boost::asio::awaitable<bool> ask_again(DeepLinkHost& host, std::string_view action, Question question) {
  auto const services = deep_link_services();
  auto asking = services.questions->ask_again(host, std::move(question.title), std::move(question.message));
  bool const accepted = co_await std::move(asking);
  if (accepted) {
    spdlog::info("[DeepLink:{}] 用户已确认", action);
  } else {
    spdlog::warn("[DeepLink:{}] 用户未同意，未执行", action);
  }
  co_return accepted;
}

}  // namespace norvel::deeplink::detail
