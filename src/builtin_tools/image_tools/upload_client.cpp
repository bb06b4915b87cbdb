#include "builtin_tools/image_tools/upload_client.hpp"

#include "builtin_tools/image_tools/detail/http_text.hpp"
#include "builtin_tools/image_tools/detail/upload_http.hpp"
#include "builtin_tools/image_tools/timings.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "common/config.hpp"
#include "common/settings.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace norvel::tools {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Blocking a runtime worker would stall every task queued behind it.
void require_blocking_thread(char const* what) {
  if (runtime::Runtime::on_worker_thread())
    throw std::logic_error(std::string(what) + " called on a runtime worker thread");
}

Result<UploadToken> read_token_answer(long status, std::string const& body) {
  if (status < 200 || status > 299) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) parsed = nlohmann::json::object();
    std::string detail;
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string())
      detail = m->get<std::string>();
    else if (auto d = parsed.find("detail"); d != parsed.end() && d->is_string())
      detail = d->get<std::string>();
    else
      detail = detail::cut_to_char_boundary(utf8_lossy(body), 200);
    return fail("upload-token 接口返回 {}: {}", detail::status_with_reason(status), detail);
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (nlohmann::json::exception const& e) {
    return fail("解析 upload-token 响应 JSON 失败: {} | body={}", e.what(),
                detail::cut_to_char_boundary(utf8_lossy(body), 200));
  }
  UploadToken token;
  auto take = [&parsed](char const* key, std::string& out) {
    if (!parsed.is_object()) return false;
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!take("backend", token.backend)) return fail("响应缺少 backend 字段");
  if (!take("presigned_put_url", token.presigned_put_url)) return fail("响应缺少 presigned_put_url 字段");
  if (!take("public_url", token.public_url)) return fail("响应缺少 public_url 字段");
  if (auto ttl = parsed.find("attachment_ttl_days"); ttl != parsed.end() && ttl->is_number_unsigned())
    token.attachment_ttl_days = ttl->get<std::uint64_t>();
  if (auto headers = parsed.find("required_headers"); headers != parsed.end() && headers->is_object()) {
    for (auto const& [name, value] : headers->items())
      if (value.is_string()) token.required_headers[name] = value.get<std::string>();
  }
  return token;
}

Result<void> put_presigned_upload_blocking(detail::HttpClient& client, std::string url,
                                           std::map<std::string, std::string> headers,
                                           std::string bytes) {
  detail::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.push_back({name, value});
  request.body = bytes;
  std::string error_body;
  bool success = false;
  request.on_head = [&success](long status, auto const&) {
    success = status >= 200 && status <= 299;
    return true;
  };
  // A 2xx body is dropped unread; the first 300 bytes of any other are all the message shows.
  request.on_body = [&](std::string_view chunk) {
    if (!success && error_body.size() < 4096) error_body.append(chunk.substr(0, 4096 - error_body.size()));
    return true;
  };
  auto outcome = client.perform(request);
  if (!outcome.head_received) return fail("PUT presigned URL 失败: {}", outcome.error.value_or(""));
  if (outcome.status >= 200 && outcome.status <= 299) return ok();
  if (outcome.error) error_body.clear();
  return fail("PUT 上传失败 status={}: {}", detail::status_with_reason(outcome.status),
              detail::cut_to_char_boundary(utf8_lossy(error_body), 300));
}

}  // namespace

namespace detail {

Result<HttpClient> build_upload_http_client(std::string_view url, std::chrono::milliseconds timeout) {
  ProxyChoice proxy;
  if (is_loopback_url(url)) proxy.kind = ProxyChoice::Kind::direct;
  auto client = HttpClient::create(timeout, proxy);
  if (!client) return fail("构造 HTTP client 失败: {}", client.error().message);
  return client;
}

}  // namespace detail

std::string main_api_base() {
  if (char const* raw = std::getenv("NORVEL_MAIN_API_BASE")) {
    std::string_view value(raw);
    if (is_valid_utf8(value) && !is_blank(value)) return std::string(value);
  }
  auto const config = common::load_app_config();
  if (config.api_base_url && !config.api_base_url->empty())
    return std::string(strip_trailing_slashes(*config.api_base_url)) + "/main-api";
  return std::string(strip_trailing_slashes(common::settings::default_api_base_url)) + "/main-api";
}

std::string upload_token_url() {
  return std::string(strip_trailing_slashes(main_api_base())) + "/files/upload-token";
}

bool is_loopback_url(std::string_view url) {
  auto const scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto const close = rest.find(']');
    host = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find_first_of("/?:"));
  }
  if (host.empty()) return false;
  if (host == "::1" || host.substr(0, 4) == "127.") return true;
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

Result<UploadToken> request_upload_token(std::string const& token, std::string const& flow_id,
                                         std::string const& filename, std::string const& content_type,
                                         std::uint64_t file_size) {
  require_blocking_thread("request_upload_token");
  std::string const url = upload_token_url();
  nlohmann::json body_json = {{"content_type", content_type},
                              {"file_size", file_size},
                              {"filename", filename},
                              {"flow_id", flow_id}};
  std::string const body = body_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto client = detail::build_upload_http_client(url, image_tool_timings().upload_token_request);
  if (!client) return client.error();
  detail::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = body;
  std::string answer;
  bool too_long = false;
  request.on_body = common::collect_body_within(answer, UPLOAD_TOKEN_ANSWER_LIMIT, too_long);
  auto outcome = client->perform(request);
  if (!outcome.head_received) return fail("请求 upload-token 接口失败: {}", outcome.error.value_or(""));
  if (too_long) return fail("读取 upload-token 响应失败: {}", common::body_too_long_text(UPLOAD_TOKEN_ANSWER_LIMIT));
  if (outcome.error) return fail("读取 upload-token 响应失败: {}", *outcome.error);
  return read_token_answer(outcome.status, answer);
}

Result<void> put_presigned_upload(std::string const& url,
                                  std::map<std::string, std::string> const& required_headers,
                                  std::string bytes) {
  require_blocking_thread("put_presigned_upload");
  auto client = detail::build_upload_http_client(url, image_tool_timings().presigned_put);
  if (!client) return client.error();
  return put_presigned_upload_blocking(*client, url, required_headers, std::move(bytes));
}

Result<UploadToken> upload_via_token(UploadRequest request) {
  auto token = request_upload_token(request.token, request.flow_id, request.filename,
                                    request.content_type, request.file_size);
  if (!token) return token.error();
  auto put = put_presigned_upload(token->presigned_put_url, token->required_headers,
                                  std::move(request.bytes));
  if (!put) return put.error();
  return token;
}

std::string expires_at_from_ttl(std::uint64_t days) {
  return expires_at_from_ttl(days, std::chrono::system_clock::now());
}

std::string expires_at_from_ttl(std::uint64_t days, std::chrono::system_clock::time_point now) {
  auto const since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t const base = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (days > kMax / 86400 || base > kMax - days * 86400) return "";
  std::uint64_t const instant = base + days * 86400;
  constexpr std::uint64_t kLastFourDigitSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (instant > kLastFourDigitSecond) return "";
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm, proleptic Gregorian).
  std::int64_t const z = static_cast<std::int64_t>(instant / 86400) + 719468;
  std::int64_t const era = z / 146097;
  std::int64_t const doe = z - era * 146097;
  std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t const mp = (5 * doy + 2) / 153;
  std::int64_t const day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t const month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::uint64_t const secs = instant % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

}  // namespace norvel::tools
