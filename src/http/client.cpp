/*
 * Performs one blocking HTTP GET through a new libcurl easy handle per call, after a one-time
 * process-wide curl setup. The body callback appends to the response through a Sink that enforces
 * the byte limit. The header callback fills the response's header and starts over at each status
 * line, so only the last answer's fields remain. The status code is read only after a successful
 * transfer. Failures map to error kinds: an oversized body to TooLarge, a curl timeout to Timeout,
 * anything else to Other.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "util/text.hpp"

namespace http {

namespace {

// The std::call_once guard keeps curl's global setup to a single run even when several threads
// make their first request at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  ClientResponse* resp;
  size_t maxBody;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // The limit is checked before appending, so the body never grows past maxBody; with 1 MiB and 1
  // MiB already held, the next non-empty chunk fails.
  if (sink->resp->body.size() + len > sink->maxBody) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  sink->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<ClientResponse*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each "HTTP/" status line starts a new answer; header lines without a colon, such as the final
  // blank line, are ignored below.
  if (util::startsWith(line, "HTTP/")) {
    resp->header.clear();  // a 1xx interim answer's fields are not the final answer's
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    resp->header.add(util::trimSpace(line.substr(0, colon)), util::trimSpace(line.substr(colon + 1)));
  return len;
}

}  // namespace

util::Result<ClientResponse> Get(const std::string& url, const ClientOptions& options) {
  // c_str() would end the URL at the first NUL, so curl would see a different URL from the one
  // passed in.
  if (url.find('\0') != std::string::npos) return util::fail("invalid URL", util::ErrorKind::Invalid);
  globalInit();
  // The unique_ptr releases the handle through curl_easy_cleanup on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return util::fail("could not create an HTTP client", util::ErrorKind::Unavailable);
  CURL* c = curl.get();

  ClientResponse resp;
  Sink sink{&resp, options.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts without signals: the program is threaded
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (options.noProxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc because a limit hit also makes curl report a write error; this makes the
  // caller see TooLarge instead.
  if (sink.tooLarge) return util::fail("response body too large", util::ErrorKind::TooLarge);
  if (rc != CURLE_OK) {
    // curl's detailed message is preferred, and the generic text for the code is used only when
    // the buffer stayed empty.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? util::ErrorKind::Timeout : util::ErrorKind::Other;
    return util::fail("GET " + url + ": " + why, kind);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace http
