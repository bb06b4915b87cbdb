/*
 * Turns a link into one pending record and a wake-up event: the first path segment names the flow,
 * an optional prompt is decoded and checked, and sending it at once needs the user's yes. The
 * record goes into the slot before the event is emitted, because the event itself carries no data.
 * Bad input is refused before the slot is written, so such a link leaves an earlier record alone.
 */
#include "deep_link/actions/run_flow.hpp"

#include "deep_link/detail/link.hpp"
#include "deep_link/detail/consent.hpp"
#include "deep_link/detail/main_window.hpp"
#include "deep_link/detail/text.hpp"
#include "deep_link/pending.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;

constexpr std::size_t max_prompt_chars = 8000;

// The prompt travels base64url-encoded so any text survives the link; padding is optional.
std::optional<DeepLinkError> read_prompt(std::map<std::string, std::string> const& params, std::string& prompt) {
  // Cleared first, so a missing prompt, or one made of "=" only, gives an empty prompt and no
  // error.
  prompt.clear();
  auto found = params.find("prompt");
  if (found == params.end()) return std::nullopt;
  std::string_view encoded = found->second;
  while (!encoded.empty() && encoded.back() == '=') encoded.remove_suffix(1);
  if (encoded.empty()) return std::nullopt;
  auto decoded = detail::decode_base64url(encoded);
  if (!decoded) return deep_link_error(Kind::InvalidParam, "prompt base64url 解码失败: " + decoded.error().message);
  // Checked before counting, so the limit applies to well-formed text: 8000 characters pass, 8001
  // are refused.
  if (auto bad = detail::utf8_error(*decoded)) return deep_link_error(Kind::InvalidParam, "prompt 非合法 UTF-8: " + *bad);
  auto const length = detail::char_count(*decoded);
  if (length > max_prompt_chars)
    return deep_link_error(Kind::InvalidParam, fmt::format("prompt 超长（{} > {} 字符）", length, max_prompt_chars));
  prompt = std::move(*decoded);
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ActionResult> run_flow_action(DeepLinkContext ctx) {
  if (ctx.sub_path.empty()) co_return deep_link_error(Kind::MissingParam, "flowId (sub_path[0])");
  std::string const flow_id = ctx.sub_path.front();
  std::string prompt;
  if (auto refused = read_prompt(ctx.params, prompt)) co_return refused;
  auto const autosend_param = ctx.params.find("autosend");
  // Only the exact value "1" asks for sending; "true" or an empty value just fills in the prompt.
  bool autosend = autosend_param != ctx.params.end() && autosend_param->second == "1";
  if (autosend) {
    // A sent prompt has the flow's agents run tools on this machine, and no link, signed with
    // the key every client holds or not, shows who made it: the user decides.
    auto question = detail::send_question(detail::consent_locale(), flow_id, prompt);
    auto const answer = co_await detail::ask(*ctx.app, "run-flow", detail::request_of(ctx), std::move(question));
    // These two answers end the action as done, with no record and no event; a declined question
    // goes on with autosend off.
    if (answer == LinkQuestions::Answer::merged || answer == LinkQuestions::Answer::dropped) co_return std::nullopt;
    autosend = answer == LinkQuestions::Answer::accepted;
    if (!autosend) spdlog::info("[DeepLink:run-flow] 用户未同意自动发送，仅填入提示词");
  }
  // Logs the prompt's length, not its text, and has to run before the prompt is moved into the
  // record.
  spdlog::info("[DeepLink:run-flow] flowId={} promptLen={} autosend={}", detail::loggable_value(flow_id),
               detail::char_count(prompt),
               autosend);

  auto const services = deep_link_services();
  auto slot = ctx.app->pending_run_flow();
  if (!slot) co_return deep_link_error(Kind::ExecutionFailed, "pending run-flow state is not managed");
  PendingRunFlow record;
  record.flow_id = flow_id;
  record.prompt = std::move(prompt);
  record.autosend = autosend;
  record.ts = unix_millis(*services.clock);
  slot->put(std::move(record));

  auto raising = detail::bring_main_window_forward(*ctx.app, *services.clock, services.timings);
  // A window that is not found does not stop the action: the record is already stored and the
  // event still goes out.
  bool const found = co_await std::move(raising);
  if (!found) spdlog::warn("[DeepLink:run-flow] main 窗口未找到（已重试 10×300ms），仍 emit 唤醒信号");

  if (auto sent = ctx.app->emit_to_all("run-flow", nullptr); !sent)
    co_return deep_link_error(Kind::ExecutionFailed, "emit failed: " + sent.error().message);
  spdlog::info("[DeepLink:run-flow] pending 已入 State + emit 唤醒信号，等待前端 take");
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
