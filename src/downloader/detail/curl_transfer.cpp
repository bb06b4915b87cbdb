/*
 * Performs one blocking GET with libcurl and turns its callbacks into a head, data chunks and a
 * closing event on a queue. create() configures the handle and gives curl the address of Impl;
 * run() performs the transfer, during which the C callbacks forward to on_header, on_data and
 * on_tick. The header handler works out which response is the final one and can stop a redirect to
 * another origin. The shared flag cut_short marks an abort because the receiver left, which run()
 * ends silently, while other failures become an error event.
 */
#include "downloader/detail/curl_transfer.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace norvel::downloader::detail {
namespace {

// A long because curl_easy_setopt is variadic and reads a long for this option. Ten redirects are
// followed; the eleventh fails the transfer.
constexpr long max_redirects = 10;

// Transfers may be created on several threads, and curl's global setup must not run concurrently;
// late callers wait until the first is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter: tolower on a negative char is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host:port" of `location` read against `base`, as curl would follow it; empty when it
// does not parse.
std::string origin_of(std::string const& base, std::string const& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  return url_part(u.get(), CURLUPART_SCHEME) + "://" + url_part(u.get(), CURLUPART_HOST) + ":" +
         url_part(u.get(), CURLUPART_PORT);
}

// curl hands over header lines with their line ending, which must not become part of the address.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return std::string(text);
}

// The codes curl follows when a Location header is present.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// curl holds the address of this object and of error_buffer, so it stays at one place on the heap
// for as long as the handle lives.
struct CurlTransfer::Impl {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  TransferSender events;
  // The two block_ fields describe the header block being read and restart at each status line;
  // the flags after them last for the whole transfer.
  long block_status = 0;
  bool block_has_location = false;
  bool head_sent = false;
  bool cut_short = false;  // the receiver went away; the transfer was aborted on purpose
  bool https_redirects_only = false;
  bool same_origin_redirects_only = false;
  std::string first_origin;     // of the address asked for
  std::string refused_origin;   // where a refused redirect led

  // The handle is cleaned up in the body, before the members curl points to are destroyed. The
  // header list is freed here because curl does not take ownership of it.
  ~Impl() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  // A refused origin comes first because curl itself knows only that a callback stopped the
  // transfer. The error buffer stays empty unless curl wrote details, and then the code's general
  // text serves.
  std::string error_text(CURLcode code) const {
    if (!refused_origin.empty()) return "a redirect to another origin was refused: " + refused_origin;
    if (code == CURLE_UNSUPPORTED_PROTOCOL && https_redirects_only) {
      return "a redirect to an address that is not https was refused";
    }
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(code);
  }

  void send_head() {
    head_sent = true;
    long status = block_status;
    // Used when no status was read from a header line.
    if (status == 0) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    TransferEvent head{TransferEvent::Kind::head, status, std::nullopt, {}};
    // curl reports -1 for an unknown size, which leaves content_length empty; 0 is a known size
    // and is passed on.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<uint64_t>(length);
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      head.effective_url = effective;
    // Callers have to look at cut_short afterwards, as a failed send shows nowhere else.
    if (!events.send(std::move(head))) cut_short = true;
  }

  // Header lines of every response arrive here, redirects and interim responses included; the
  // blank line that ends the block of the response curl will not follow is the final head.
  size_t on_header(std::string_view line) {
    // A status line opens a new block, so what an earlier redirect left behind is cleared. In
    // "HTTP/1.1 302 Found" the three characters after the first space give 302.
    if (line.substr(0, 5) == "HTTP/") {
      block_status = 0;
      block_has_location = false;
      auto space = line.find(' ');
      if (space != std::string_view::npos) block_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    } else if (starts_with_nocase(line, "location:")) {
      block_has_location = true;
      // Checked before curl follows it: the request that would go there is never made.
      if (same_origin_redirects_only && is_followed_redirect(block_status)) {
        char* current = nullptr;
        // At this point the effective address is that of the request being answered, the base for
        // a relative Location.
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
        auto const target = origin_of(current != nullptr ? current : "", trimmed(line.substr(9)));
        // Leaving https is refused by curl itself, with words of its own.
        bool const leaves_https = https_redirects_only && target.rfind("https://", 0) != 0;
        if (target != first_origin && !leaves_https) {
          // "?" stands in for an unparsable target, since error_text takes an empty refused_origin
          // to mean that nothing was refused.
          refused_origin = target.empty() ? std::string("?") : target;
          // Any count other than the line's size makes curl abort the transfer.
          return 0;
        }
      }
    } else if ((line == "\r\n" || line == "\n") && !head_sent) {
      // An interim response such as 103 is followed by another block, so its blank line is not the
      // end of the final head.
      if (block_status >= 100 && block_status < 200) return line.size();
      // curl follows it, or fails with too many redirects; either way it is not the answer.
      if (is_followed_redirect(block_status) && block_has_location) return line.size();
      send_head();
      if (cut_short) return 0;
    }
    return line.size();
  }

  size_t on_data(char const* data, size_t size) {
    // The receiver relies on a head before any data, so one is sent here if no header block has
    // produced it.
    if (!head_sent) send_head();
    if (cut_short) return 0;
    // For an empty chunk 0 is the full count, not an abort, and no event is sent.
    if (size == 0) return 0;
    if (!events.send(TransferEvent{TransferEvent::Kind::data, 0, std::nullopt, std::string(data, size)})) {
      cut_short = true;
      return 0;
    }
    return size;
  }

  // Also called while nothing arrives, so a receiver that left ends a stalled transfer too.
  int on_tick() {
    // A non-zero return makes curl stop; cut_short keeps run() from reporting that as a failure.
    if (events.receiver_gone()) {
      cut_short = true;
      return 1;
    }
    return 0;
  }
};

namespace {

// The buffer is not null-terminated, so its length has to travel with it.
size_t header_cb(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<CurlTransfer::Impl*>(user)->on_header(std::string_view(buffer, size * count));
}

size_t write_cb(char* buffer, size_t size, size_t count, void* user) {
  return static_cast<CurlTransfer::Impl*>(user)->on_data(buffer, size * count);
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlTransfer::Impl*>(user)->on_tick();
}

}  // namespace

CurlTransfer::CurlTransfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurlTransfer::~CurlTransfer() = default;

// From here on `impl` owns the handle and the header list, so each early return frees them.
Result<std::unique_ptr<CurlTransfer>> CurlTransfer::create(TransferRequest const& request) {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) return fail("curl_easy_init failed");
  CURL* h = impl->handle;
  impl->https_redirects_only = request.https_redirects_only;
  impl->same_origin_redirects_only = request.same_origin_redirects_only;
  impl->first_origin = origin_of(request.url, request.url);

  auto set = [&](CURLcode code) { return code == CURLE_OK; };
  // The chain stops at the first option curl rejects. curl copies the strings, so `request` may go
  // afterwards. NOSIGNAL is needed because transfers run on worker threads. Without
  // SUPPRESS_CONNECT_HEADERS a proxy's reply to CONNECT would reach on_header and pass for the
  // final head. NOPROGRESS must be 0, or curl never calls progress_cb and a departed receiver goes
  // unnoticed during a stall.
  bool good = set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str())) &&
              set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L)) &&
              set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)) &&
              set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects)) &&
              // Nothing but HTTP(S), on the first request and on every redirect.
              set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")) &&
              set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                                   request.https_redirects_only ? "https" : "http,https")) &&
              set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()))) &&
              set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L)) &&
              set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
              set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl->error_buffer.data())) &&
              set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb)) &&
              set(curl_easy_setopt(h, CURLOPT_HEADERDATA, impl.get())) &&
              set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb)) &&
              set(curl_easy_setopt(h, CURLOPT_WRITEDATA, impl.get())) &&
              set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb)) &&
              set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, impl.get())) &&
              set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  if (!good) return fail("invalid client option");
  // A test or a managed machine may name its own trust anchors.
  if (char const* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (char const* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  if (request.authorization) {
    std::string header = "Authorization: " + *request.authorization;
    // The list keeps its own copy of the text, so the local string may go; the list itself must
    // last through the transfer and therefore belongs to `impl`.
    impl->headers = curl_slist_append(nullptr, header.c_str());
    if (impl->headers == nullptr) return fail("cannot build the request headers");
    // curl drops this header itself when a redirect leads to another host.
    if (!set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl->headers))) return fail("invalid client option");
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<CurlTransfer>(new CurlTransfer(std::move(impl)));
}

void CurlTransfer::run(TransferSender events) {
  Impl& t = *impl_;
  t.events = std::move(events);
  CURLcode const code = curl_easy_perform(t.handle);
  if (!t.cut_short) {
    if (code == CURLE_OK) {
      // Sending the head can itself find the receiver gone, hence the second look at cut_short
      // before the end event.
      if (!t.head_sent) t.send_head();
      if (!t.cut_short) t.events.send(TransferEvent{TransferEvent::Kind::end, 0, std::nullopt, {}});
    } else {
      // Whether the head went out separates a failed request from a broken body.
      auto kind = t.head_sent ? TransferEvent::Kind::stream_error : TransferEvent::Kind::request_error;
      t.events.send(TransferEvent{kind, 0, std::nullopt, t.error_text(code)});
    }
  }
  // The caller may keep this object after the run; dropping the sender now lets the receiver see
  // that nothing more will come.
  t.events.reset();
}

}  // namespace norvel::downloader::detail
