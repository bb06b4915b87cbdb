// Packing a local skill and sending it to the market.
#include "skills/commands.hpp"

#include "platform/paths.hpp"
#include "skills/detail/http.hpp"
#include "skills/detail/market.hpp"
#include "skills/skills_dir.hpp"
#include "skills/zip/skill_zip.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

// Every check on the local skill runs before anything is packed, and every failure returns as an
// AppResult error. On a 2xx status the caller gets the market's answer as JSON. On any other
// status the error text carries the HTTP code.
boost::asio::awaitable<AppResult<common::OrderedJson>> upload_skill_cmd(std::string name) {
  auto base = detail::market_base();
  if (!base) co_return generic_error(std::string(detail::kNoApiBase));
  std::string const url = fmt::format("{}/market-api/skills/upload", *base);

  auto skills_dir = get_skills_dir();
  if (!skills_dir) co_return generic_error(fmt::format("获取 skills 目录失败: {}", skills_dir.error().message));
  fs::path const joined = *skills_dir / name;
  std::error_code ec;
  if (!fs::exists(joined, ec)) co_return generic_error(fmt::format("Skill '{}' 本地未安装，无法上传", name));
  // Both sides are resolved on disk before they are compared, so a ".." in the name or a link in
  // the skills folder is judged by where it really leads: the name "../other" resolves to a
  // sibling of the root and is refused below.
  fs::path const root = fs::canonical(*skills_dir, ec);
  if (ec) co_return generic_error(fmt::format("路径解析失败: {}", os_error(ec).message));
  fs::path const skill = fs::canonical(joined, ec);
  if (ec) co_return generic_error(fmt::format("路径解析失败: {}", os_error(ec).message));
  if (!platform::lexically_within(skill, root)) co_return generic_error("非法路径：目标不在 skills 目录内");
  if (!fs::exists(skill / "SKILL.md", ec)) co_return generic_error(fmt::format("Skill '{}' 缺少 SKILL.md，无法上传", name));

  auto archive = zip::zip_skill_folder(skill, name);
  if (!archive) co_return archive.error();
  // The size has to be read here, because the archive's bytes are moved into the form further
  // down.
  spdlog::info("[Skills] Uploading skill '{}' to market ({} bytes)", name, archive->size());

  detail::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = skills_services().timings.upload_timeout;
  request.form = detail::FilePart{"file", name + ".zip", "application/zip", std::move(*archive)};
  request.headers = co_await detail::bearer_header();

  auto answer = co_await detail::http_send_async(std::move(request));
  if (!answer) {
    // Build and Form failures return their own wording at once; Send leaves the switch for the
    // general message after it.
    switch (answer.error().stage) {
      case detail::HttpFailure::Stage::Build:
        co_return generic_error(fmt::format("HTTP client 构建失败: {}", answer.error().message));
      case detail::HttpFailure::Stage::Form:
        co_return generic_error(fmt::format("构建上传表单失败: {}", answer.error().message));
      case detail::HttpFailure::Stage::Send:
        break;
    }
    co_return generic_error(fmt::format("上传请求失败: {}", answer.error().message));
  }
  // Starting from an empty object means an unreadable or non-JSON body still gives a 2xx caller
  // "{}", and gives the failure path an empty detail text.
  common::OrderedJson body = common::OrderedJson::object();
  if (!answer->body_error) {
    // With exceptions switched off, a parse failure comes back as a discarded value, which is
    // tested next.
    auto parsed = common::OrderedJson::parse(answer->body, nullptr, false);
    if (!parsed.is_discarded()) body = std::move(parsed);
  }
  if (answer->status >= 200 && answer->status <= 299) {
    spdlog::info("[Skills] Skill '{}' uploaded to market", name);
    co_return body;
  }
  std::string detail_text;
  if (body.is_object() && body.contains("detail") && body["detail"].is_string()) {
    detail_text = body["detail"].get<std::string>();
  }
  co_return generic_error(fmt::format("上传失败（HTTP {}）: {}", answer->status, detail_text));
}

}  // namespace norvel::skills
