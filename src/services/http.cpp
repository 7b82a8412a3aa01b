/*
 * Runs one HTTPS exchange on a fresh libcurl easy handle and turns the outcome into a Response or
 * a Failure. `exchange` sets the options, then `curl_easy_perform` drives three callbacks. The
 * header and body callbacks share one `Progress`: the header callback tracks each reply's Location
 * and Content-Length and, at the blank line ending a block, judges whether that reply is final and
 * acceptable. The body callback keeps at most limit + 1 bytes, and the progress callback aborts
 * when a stop is requested. A callback that refuses records why in `Progress::stopped`, which
 * `exchange` reads before curl's own result code.
 */
#include "services/http.h"
#include "common/ascii.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace http {
namespace {

// What the callbacks learn while curl runs, and why they stopped it, if they did.
struct Progress {
  const Settings* settings;
  std::size_t limit;
  // Set at the blank line that ends the headers of the reply that is not followed further.
  bool final_headers = false;
  long status = 0;
  bool location_seen = false;
  std::optional<std::size_t> content_length;
  std::string body;
  std::optional<Failure> stopped;
};

// `name_length` covers the name and its colon. Leading blanks and trailing CR, LF and blanks are
// dropped, so "Content-Length:  42\r\n" with 15 yields "42".
std::string_view header_value(std::string_view line, std::size_t name_length) {
  line.remove_prefix(name_length);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

bool status_refused(StatusRule rule, long status) {
  switch (rule) {
    case StatusRule::refuse_errors:
      // Under this rule 304 passes, while under `refuse_non_2xx` it is refused.
      return status >= 400 && status <= 599;
    case StatusRule::refuse_non_2xx:
      return status < 200 || status > 299;
  }
  // Reached only for a value outside the enum, which is refused.
  return true;
}

// Ends a header block: decides whether this is the reply that counts and, if so, whether its
// status and declared length let the body be read at all.
bool end_of_headers(CURL* curl, Progress& progress) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim reply (100 Continue) and a redirect that curl is about to follow are not the
  // answer; curl itself refuses a redirect past the limit or to another scheme.
  if (status < 200) return true;
  // A 3xx is passed over only when following is on and this reply carried a Location. Otherwise it
  // becomes the final reply and `status_rule` judges it.
  if (progress.settings->max_redirects > 0 && status >= 300 && status < 400 &&
      progress.location_seen) {
    return true;
  }
  progress.final_headers = true;
  progress.status = status;
  if (status_refused(progress.settings->status_rule, status)) {
    progress.stopped =
        Failure{Failure::Kind::status,
                "The requested URL returned error: " + std::to_string(status), status};
    return false;
  }
  // A declared length equal to the limit is still read.
  if (progress.content_length && *progress.content_length > progress.limit) {
    progress.stopped = Failure{Failure::Kind::too_large, "", status};
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // The status line is not parsed here; `end_of_headers` asks curl for the code.
  if (line.starts_with("HTTP/")) {
    // Each reply of a redirect chain starts afresh.
    progress->location_seen = false;
    progress->content_length.reset();
    return length;
  }
  if (ascii::starts_with_ignoring_case(line, "location:")) progress->location_seen = true;
  if (ascii::starts_with_ignoring_case(line, "content-length:")) {
    const auto value = header_value(line, 15);
    std::size_t declared = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
    // A value with trailing text or a sign is ignored and leaves no declared length. One too big
    // for size_t becomes SIZE_MAX, which is over any limit.
    if (error == std::errc() && end == value.data() + value.size()) {
      progress->content_length = declared;
    } else if (error == std::errc::result_out_of_range) {
      progress->content_length = SIZE_MAX;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const std::size_t length = size * count;
  // `body` never exceeds limit + 1, since the first overflow returns 0 and curl stops calling.
  // With limit 100 and 95 kept, a 20-byte chunk keeps 6, reaching 101 and stopping.
  const std::size_t room = progress->limit + 1 - progress->body.size();
  progress->body.append(data, std::min(length, room));
  if (progress->body.size() > progress->limit) {
    progress->stopped = Failure{Failure::Kind::too_large, "", progress->status};
    return 0;
  }
  return length;
}

// Asked by libcurl while the transfer runs; a non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning 1 makes `curl_easy_perform` end with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const StopFlag*>(user)->requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool append(List& list, const std::string& item) {
  // On failure the old list stays owned by `list`.
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

Failure setup_failure(CURLcode code) {
  return Failure{Failure::Kind::setup, curl_easy_strerror(code)};
}

}  // namespace

std::expected<Response, Failure> exchange(const Settings& settings, const Request& request,
                                          std::size_t limit, const TestTrust* trust) {
  static std::once_flag global_init;
  // Runs once per process, before the first easy handle is made.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // A stop requested beforehand fails before any handle or connection exists.
  if (request.stop && request.stop->requested())
    return std::unexpected(Failure{Failure::Kind::transfer, kStopped});
  CurlHandle curl(curl_easy_init());
  if (!curl)
    return std::unexpected(Failure{Failure::Kind::setup, "could not create an HTTP client"});
  CURL* c = curl.get();

  Progress progress{&settings, limit};
  char error_buffer[CURL_ERROR_SIZE] = {};
  List headers;
  List resolve;
  // The tests' whole-exchange time-out, when given, replaces the setting.
  const auto total = trust && trust->total_timeout ? *trust->total_timeout : settings.total_timeout;

  // The header callback needs the handle to read the status; it keeps a pointer in the progress.
  struct HeaderContext {
    CURL* curl;
    Progress* progress;
  } header_context{c, &progress};
  // The unary + turns the captureless lambda into a plain function pointer, the form curl's
  // variadic setopt needs. A bare line break marks the end of one reply's header block.
  auto header_trampoline =
      +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto* context = static_cast<HeaderContext*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      return end_of_headers(context->curl, *context->progress) ? size * count : 0;
    }
    return on_header(data, size, count, context->progress);
  };

  CURLcode set = CURLE_OK;
  // After the first failing option the rest are skipped, and the error is reported once all are
  // tried.
  auto option = [&](auto opt, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, opt, value);
  };
  option(CURLOPT_ERRORBUFFER, error_buffer);
  option(CURLOPT_URL, request.url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  option(CURLOPT_FOLLOWLOCATION, settings.max_redirects > 0 ? 1L : 0L);
  option(CURLOPT_MAXREDIRS, settings.max_redirects);
  option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  option(CURLOPT_HEADERFUNCTION, header_trampoline);
  option(CURLOPT_HEADERDATA, &header_context);
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, &progress);
  if (request.stop) {
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &on_progress);
    option(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(request.stop)));
  }
  if (!settings.user_agent.empty()) option(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (request.method == "POST") {
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    option(CURLOPT_POSTFIELDS, request.body.c_str());
  }
  // curl would otherwise hold larger bodies back for a "100 Continue" first.
  bool listed = append(headers, "Expect:");
  for (const auto& header : request.headers) listed = listed && append(headers, header);
  if (trust) {
    option(CURLOPT_CAINFO, trust->ca_file.c_str());
    // Test traffic goes straight to the loopback server, never through a proxy.
    option(CURLOPT_NOPROXY, "*");
    for (const auto& entry : trust->resolve) listed = listed && append(resolve, entry);
    // Both lists stay in scope until `curl_easy_perform` returns, as curl only points at them.
    option(CURLOPT_RESOLVE, resolve.get());
  }
  if (!listed) return std::unexpected(setup_failure(CURLE_OUT_OF_MEMORY));
  option(CURLOPT_HTTPHEADER, headers.get());
  if (set != CURLE_OK) return std::unexpected(setup_failure(set));

  const CURLcode done = curl_easy_perform(c);
  // A callback's own reason comes first, since curl would then only report a write error or an
  // abort.
  if (progress.stopped) return std::unexpected(std::move(*progress.stopped));
  if (done == CURLE_ABORTED_BY_CALLBACK && request.stop && request.stop->requested())
    return std::unexpected(Failure{Failure::Kind::transfer, kStopped, progress.status});
  if (done != CURLE_OK) {
    std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(done);
    // An error after the final headers means the body could not be read to its end. Before them,
    // no final reply arrived.
    const auto kind = progress.final_headers ? Failure::Kind::read : Failure::Kind::transfer;
    return std::unexpected(Failure{kind, std::move(text), progress.status});
  }
  long status = 0;
  // Read again, since `progress.status` stays 0 when no header block was judged final.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Response{status, std::move(progress.body)};
}

}  // namespace http
