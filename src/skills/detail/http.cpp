#include "skills/detail/http.hpp"

#include "runtime/runtime.hpp"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

namespace norvel::skills::detail {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFreer {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFreer {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct Exchange {
  HttpResponse response;
  bool head_complete = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // The blank line ends a head; an interim 1xx head is followed by the real one.
  if (line == "\r\n" || line == "\n") {
    ex->head_complete = true;
  } else if (line.starts_with("HTTP/")) {
    ex->head_complete = false;
  }
  return size * count;
}

}  // namespace

boost::system::result<HttpResponse, HttpFailure> http_send(HttpRequest const& request) {
  init_curl_once();
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return HttpFailure{HttpFailure::Stage::Build, "curl_easy_init failed"};
  CURL* c = easy.get();
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Exchange ex;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  std::unique_ptr<curl_slist, ListFreer> headers;
  auto add_header = [&headers](std::string const& line) {
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (auto const& [name, value] : request.headers) {
    // A line break or NUL in a value would start a header of the value's choosing.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return HttpFailure{HttpFailure::Stage::Send, fmt::format("invalid HTTP header value for {}", name)};
    }
    add_header(name + ": " + value);
  }
  add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeFreer> mime;
  if (request.form) {
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    if (part == nullptr) return HttpFailure{HttpFailure::Stage::Form, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    CURLcode rc = curl_mime_name(part, request.form->field.c_str());
    if (rc == CURLE_OK) rc = curl_mime_filename(part, request.form->file_name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_type(part, request.form->content_type.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(part, request.form->content.data(), request.form->content.size());
    if (rc != CURLE_OK) return HttpFailure{HttpFailure::Stage::Form, curl_easy_strerror(rc)};
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST") {
    std::string const& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  CURLcode const code = curl_easy_perform(c);
  std::string const reason = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
  if (code != CURLE_OK && !ex.head_complete) return HttpFailure{HttpFailure::Stage::Send, reason};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  if (code != CURLE_OK) ex.response.body_error = reason;
  return std::move(ex.response);
}

namespace {

// Built outside the coroutine: g++ 12 mishandles a lambda's init-capture inside a coroutine body.
auto send_job(HttpRequest request) {
  return [request = std::move(request)] { return http_send(request); };
}

}  // namespace

boost::asio::awaitable<boost::system::result<HttpResponse, HttpFailure>> http_send_async(HttpRequest request) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    auto job = send_job(std::move(request));
    co_return co_await rt->blocking().run(std::move(job));
  }
  co_return http_send(request);
}

std::string status_text(long status) {
  auto const reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view phrase(reason.data(), reason.size());
  if (phrase == "<unknown-status>") phrase = "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

}  // namespace norvel::skills::detail
