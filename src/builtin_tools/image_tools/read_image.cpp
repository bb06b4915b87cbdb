/*
 * Runs the read_image tool: it checks the arguments and the sign-in, loads the distinct references
 * concurrently and answers one JSON text with the images and the errors. read_image_execute is
 * synchronous and blocks on read_images_blocking, which starts one load_one coroutine for each
 * reference and waits for them all. A reference that cannot be loaded becomes an entry among the
 * errors and leaves the others unaffected, whereas bad arguments or a missing sign-in fail the
 * whole call before any load starts.
 */
#include "builtin_tools/image_tools/read_image.hpp"

#include "builtin_tools/image_tools/image_source.hpp"
#include "builtin_tools/system_params.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace norvel::tools {
namespace {

// The arguments are held by value or shared pointer because the coroutine is started later than it
// is created and must not depend on the caller's locals.
boost::asio::awaitable<ImageLoadOutcome> load_one(std::string image_ref, std::size_t position,
                                                  std::shared_ptr<std::string const> token,
                                                  std::shared_ptr<std::string const> flow_id, SharedFolderLimits limits) {
  // Operands are built as named locals: g++ 12 corrupts temporaries built inside co_await.
  auto load = load_image_source(image_ref, *token, *flow_id, limits);
  auto record = co_await std::move(load);
  // A failed load stays inside the outcome as an error value; only an exception leaves this
  // coroutine.
  co_return ImageLoadOutcome{std::move(image_ref), position, std::move(record)};
}

// The first invalid entry refuses the whole list, named by its zero-based index. The references
// are stored trimmed, so two that differ only in surrounding white space count as duplicates
// later.
Result<std::vector<std::string>> take_refs(nlohmann::json const& args) {
  if (!args.is_object() || !args.contains("image_refs")) return fail("缺少必需参数 image_refs");
  auto const& refs = args["image_refs"];
  if (!refs.is_array()) return fail("image_refs 必须是数组");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (!refs[i].is_string()) return fail("image_refs[{}] 必须是字符串", i);
    auto const trimmed = trim_unicode(refs[i].get_ref<std::string const&>());
    if (trimmed.empty()) return fail("image_refs[{}] 不能为空字符串", i);
    out.emplace_back(trimmed);
  }
  if (out.empty()) return fail("image_refs 数组为空");
  // The limit applies to the list as sent, before duplicates are removed.
  if (out.size() > MAX_IMAGE_REFS) return fail("image_refs 数量 {} 超出单次调用上限 {}", out.size(), MAX_IMAGE_REFS);
  return out;
}

}  // namespace

boost::asio::awaitable<std::vector<ImageLoadOutcome>> read_images_blocking(
    std::vector<std::string> image_refs, std::shared_ptr<std::string const> token,
    std::shared_ptr<std::string const> flow_id, SharedFolderLimits limits) {
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, load_one({}, 0, token, flow_id, limits), boost::asio::deferred));
  // Deferred operations do not run when they are created; they start together once the group is
  // awaited. The vector needs one element type, which `Op` takes from an unevaluated co_spawn
  // expression.
  std::vector<Op> ops;
  for (std::size_t i = 0; i < image_refs.size(); ++i)
    ops.push_back(
        boost::asio::co_spawn(executor, load_one(image_refs[i], i, token, flow_id, limits), boost::asio::deferred));
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  // Waiting for all means that an exception from one load is rethrown only after the others have
  // finished.
  auto [order, failures, outcomes] =
      co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  // Results are indexed by the operation's place in the input, whatever order they ended in.
  for (auto const& failure : failures)
    if (failure) std::rethrow_exception(failure);
  // The explicit move is needed because `outcomes` is a structured binding, which a return would
  // otherwise copy.
  co_return std::move(outcomes);
}

Result<std::string> read_image_execute(nlohmann::json const& args,
                                       std::optional<std::vector<common::FolderPermission>> const& limits) {
  auto refs = take_refs(args);
  if (!refs) return refs.error();

  auto const identity = common::current_identity();
  std::optional<std::string> user_id = identity.user_id;
  // A user id in the arguments takes precedence over the signed-in one. Here the id only has to be
  // present; the uploads use the token.
  if (auto it = args.find("_SYS_USER_ID"); it != args.end() && it->is_string()) user_id = it->get<std::string>();
  if (!user_id) return fail("无法获取当前用户 ID（请确认 desktop 已登录）");
  if (!identity.token) return fail("无法获取登录 token（请确认 desktop 已登录）");
  std::string flow_id = read_system_params(args).flow_id.value_or("default");

  // The first occurrence of each reference is kept, so a, b, a becomes a, b with positions 0 and
  // 1. Without this the copies would load at the same time and could both miss the upload cache.
  // The linear search is cheap because take_refs bounds the list.
  std::vector<std::string> distinct;
  for (auto& ref : *refs)
    if (std::find(distinct.begin(), distinct.end(), ref) == distinct.end()) distinct.push_back(std::move(ref));

  auto outcomes = runtime::block_on(read_images_blocking(std::move(distinct),
                                                         std::make_shared<std::string const>(*identity.token),
                                                         std::make_shared<std::string const>(std::move(flow_id)),
                                                         limits ? std::make_shared<std::vector<common::FolderPermission> const>(*limits)
                                                                : nullptr));
  // Positions are distinct, so the order is fully determined even though std::sort is not stable.
  std::sort(outcomes.begin(), outcomes.end(),
            [](ImageLoadOutcome const& a, ImageLoadOutcome const& b) { return a.position < b.position; });

  nlohmann::json images = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  for (auto& outcome : outcomes) {
    if (outcome.record) {
      images.push_back(std::move(*outcome.record));
    } else {
      // Reasons carry texts of other components; keep them writable as JSON whatever they hold.
      errors.push_back({{"image_ref", outcome.image_ref}, {"reason", utf8_lossy(outcome.record.error().message)}});
    }
  }
  nlohmann::json result = nlohmann::json::object();
  result["__norvel_images__"] = true;
  result["images"] = std::move(images);
  // "images" is present even when empty, while "errors" appears only if something failed. The call
  // itself still succeeds when every reference failed.
  if (!errors.empty()) result["errors"] = std::move(errors);
  try {
    // dump throws on strings that are not valid UTF-8, and the image records are not converted
    // beforehand as the error reasons are, so that case is turned into an error result.
    return result.dump();
  } catch (nlohmann::json::exception const& e) {
    return fail("序列化 read_image 结果失败: {}", e.what());
  }
}

}  // namespace norvel::tools
