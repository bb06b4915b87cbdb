#include "plugins/detail/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>

namespace norvel::plugins::detail {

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

// What the callbacks collect while curl runs.
struct Exchange {
  HttpResponse response;
  bool head_complete = false;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response.body.append(data, size * count);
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
    ex->response.content_type.clear();
  } else if (starts_with_ignoring_case(line, "content-type:")) {
    std::string_view value = line.substr(std::string_view("content-type:").size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    ex->response.content_type = std::string(value);
  }
  return size * count;
}

}  // namespace

// One connection cache and DNS cache for every request of a client, so that the pollers of one
// manager reuse connections; curl asks for these locks around the shared data.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
  init_curl_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return fail("curl_share_init failed");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(shared)));
}

HttpClient::HttpClient(Options options, std::unique_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(HttpRequest const& request) const {
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return fail("curl_easy_init failed");
  CURL* c = easy.get();
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Exchange ex;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (options_.timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));

  std::unique_ptr<curl_slist, ListFreer> headers;
  auto add_header = [&headers](std::string const& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (auto const& [name, value] : request.headers) {
    // A line break or NUL would end the header early and let the rest become headers of its own.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("invalid HTTP header value");
    add_header(name + ": " + value);
  }
  // curl adds "Accept: */*" and, for a POST body, "Expect: 100-continue" unless told not to.
  add_header("Accept:");
  if (request.body) add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    std::string const& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode const code = curl_easy_perform(c);
  std::string const reason =
      error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
  if (code != CURLE_OK && !ex.head_complete) return fail(reason);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  if (code != CURLE_OK) ex.response.body_error = reason;
  return std::move(ex.response);
}

}  // namespace norvel::plugins::detail
