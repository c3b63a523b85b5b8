/*
 * Performs HTTP and HTTPS requests over libcurl and hands the answer to the caller as one head
 * followed by body chunks. stream runs one Hop at a time on a fresh curl handle and follows
 * redirects itself, so each new address passes the scheme check before it is contacted. The curl
 * callbacks share the Hop through their user pointer: they leave there the caller's error, a
 * stall, a passed deadline or a redirect target, and stream reads these once curl_easy_perform
 * returns. fetch gathers the pieces of stream into one Response, and the remaining functions build
 * texts for errors and status codes.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace hollin::http {
namespace {

// Has to run before the first easy handle is made; stream calls it on entry. The once flag lets
// several threads start requests together while the global set-up happens one time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The scheme of a URL, lower-cased; none when the URL cannot be parsed (curl then reports it).
std::optional<std::string> scheme_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets an unfamiliar scheme parse, so stream can report it as refused
  // rather than as an invalid URL.
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* s = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &s, 0) != CURLUE_OK || !s) return std::nullopt;
  std::string out = lower(s);
  // The string belongs to curl and is released with curl_free, so it is copied first.
  curl_free(s);
  return out;
}

// A URL that cannot be parsed is refused too; stream calls scheme_of again to tell that case from
// a forbidden scheme.
bool scheme_allowed(Schemes rule, const std::string& url) {
  auto s = scheme_of(url);
  if (!s) return false;
  if (*s == "https") return true;
  return rule == Schemes::HttpOrHttps && *s == "http";
}

// A Location value made absolute against the address that sent it.
std::string resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Setting a second URL on the same handle resolves it against the first: with a base path of
  // /a/b, a Location of c becomes /a/c. If either one fails to parse, the Location goes back as
  // sent and the scheme check at the top of the next hop judges it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return location;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return location;
  std::string r = out;
  curl_free(out);
  return r;
}

using Steady = std::chrono::steady_clock;

// State of one hop (one request and its answer).
struct Hop {
  const Request* req = nullptr;
  CURL* h = nullptr;
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  // Points at the count kept by stream.
  uint64_t* body_bytes = nullptr;

  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;     // the final head was handed to the caller
  bool redirecting = false;   // this answer is a redirect we follow: its body is dropped
  std::optional<std::string> error;  // a callback's error, or our refusal
  bool stalled = false;
  bool past_deadline = false;  // the request's total_timeout has passed
  std::string location;  // of a redirect we follow, as sent
  Steady::time_point last_activity = Steady::now();
  Steady::time_point started;  // of the whole request, redirects included

  // Gives the caller the head of the final answer. on_header calls it at the blank line, on_write
  // before the first chunk, and stream after the transfer; head_done, set before the callback
  // runs, keeps it to one call per hop. An unknown length (-1 from curl) leaves content_length
  // unset.
  Status deliver_head() {
    head_done = true;
    Head head;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    curl_off_t len = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) head.content_length = static_cast<uint64_t>(len);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) head.url = eff;
    head.headers = headers;
    return (*on_head)(head);
  }
};

// Called by curl once per header line. Returning anything but the given length makes curl abort
// the transfer, so 0 is returned only after the reason is stored in error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  hop->last_activity = Steady::now();
  if (hop->head_done) return len;  // trailers: dropped
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a new block, so fields gathered from an interim answer do not leak into
    // the final head.
    hop->headers.clear();
    return len;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b);
      // Names are stored in lower case, which the search for "location" below relies on. Blanks
      // before the value are dropped: "ETag:  x" is kept as "etag" and "x".
      hop->headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    return len;
  }
  // The blank line ends one header block.
  long code = 0;
  curl_easy_getinfo(hop->h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
  // With max_redirects at 0, or without a non-empty Location, a 3xx answer is delivered to the
  // caller like any other.
  if (code >= 300 && code < 400 && hop->req->max_redirects > 0) {
    for (const auto& [k, v] : hop->headers) {
      if (k == "location" && !v.empty()) {
        hop->redirecting = true;
        hop->head_done = true;
        hop->location = v;
        return len;
      }
    }
  }
  if (auto st = hop->deliver_head(); !st) {
    hop->error = st.error();
    return 0;
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  hop->last_activity = Steady::now();
  // The body of a followed redirect is swallowed here, before counting, so it neither reaches the
  // caller nor uses up max_body.
  if (hop->redirecting) return len;
  if (!hop->head_done) {
    if (auto st = hop->deliver_head(); !st) {
      hop->error = st.error();
      return 0;
    }
  }
  *hop->body_bytes += len;
  // The limit is checked before the chunk is passed on, and a body of exactly max_body bytes is
  // accepted. With a limit of 10 and two chunks of 6, the first is delivered and the second,
  // making 12, ends the transfer; a streaming caller has then already seen 6 bytes.
  if (hop->req->max_body && *hop->body_bytes > *hop->req->max_body) {
    hop->error = "response body larger than " + std::to_string(*hop->req->max_body) + " bytes";
    return 0;
  }
  if (auto st = (*hop->on_chunk)(std::string_view(data, len)); !st) {
    hop->error = st.error();
    return 0;
  }
  return len;
}

bool deadline_passed(const Request& req, Steady::time_point started) {
  return req.total_timeout && Steady::now() - started >= *req.total_timeout;
}

// Whether curl's time-out was the request's total one and not the connect limit. curl goes by its
// own reading of the time, which can come a moment before ours: once connected only the total
// limit is left, and before that it is the total one when that was the nearer.
bool total_timed_out(const Request& req, CURL* c, Steady::time_point started, std::chrono::milliseconds total_left) {
  if (!req.total_timeout) return false;
  // total_left is what remained when this hop began. With a stall_timeout of 30 s, 10 s left means
  // the total limit came first; with 45 s left the connect limit did, unless a connect time shows
  // that the connection was already made.
  if (deadline_passed(req, started) || total_left <= req.stall_timeout) return true;
  curl_off_t connect_us = 0;
  return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK && connect_us > 0;
}

// curl calls this regularly even while no data moves, which is how silence is noticed. A non-zero
// return aborts the transfer; the flag set beforehand tells stream why. The deadline is tested
// first, so it wins when both limits have passed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (deadline_passed(*hop->req, hop->started)) {
    hop->past_deadline = true;
    return 1;
  }
  if (Steady::now() - hop->last_activity > hop->req->stall_timeout) {
    hop->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string refused_scheme_text(std::string_view url) {
  return "refusing to fetch " + std::string(url) + ": only https addresses are allowed";
}

// Counts whole seconds, rounded down: 1500 ms reads "1 s".
std::string stall_text(std::chrono::milliseconds stall) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(stall).count();
  return "connection stalled: no data received for " + std::to_string(secs) + " s";
}

std::string deadline_text(std::chrono::milliseconds total) {
  auto ms = total.count();
  // Uses the largest unit that divides the span evenly: 120000 ms gives "2 min", 90000 ms "90 s"
  // and 1500 ms "1500 ms".
  std::string span = ms % 60'000 == 0 ? std::to_string(ms / 60'000) + " min"
                     : ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                      : std::to_string(ms) + " ms";
  return "the transfer did not finish within " + span;
}

// Succeeds whenever a complete answer arrived, whatever its status: a 404 is an ok result with
// that status in the head. On success on_head has run exactly once, before any on_chunk. On
// failure either may already have run, so the caller must be ready to discard a partial body.
Status stream(const Request& req, const HeadFn& on_head, const ChunkFn& on_chunk) {
  global_init();
  // Working copies, because a redirect may change the address, the method and the body while req
  // stays as given.
  std::string url = req.url;
  std::string method = req.method;
  std::optional<std::string> body = req.body;
  uint64_t body_bytes = 0;
  // Taken once, outside the loop, so that total_timeout covers all hops together.
  auto started = Steady::now();

  for (int hops = 0;; ++hops) {
    if (!scheme_allowed(req.schemes, url)) {
      if (!scheme_of(url)) return Err("invalid URL: " + url);
      if (req.schemes == Schemes::HttpsOnly) return Err(refused_scheme_text(url));
      return Err("refusing to fetch " + url + ": only http and https addresses are allowed");
    }
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return Err("could not create an HTTP client handle");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.req = &req;
    hop.h = h.get();
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.body_bytes = &body_bytes;
    hop.started = started;

    std::unique_ptr<curl_slist, SlistDeleter> hdrs;
    for (const auto& line : req.headers) {
      curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
      // A failed append leaves the old list untouched and still owned by hdrs, so returning here
      // frees it.
      if (!next) return Err("could not build the request headers");
      (void)hdrs.release();
      // curl_slist_append returns the same head once the list has one. Without the release above,
      // reset would free the list it is about to hold.
      hdrs.reset(next);
    }

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to the loop; if curl followed them, the scheme check and the method rules
    // below would be bypassed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.schemes == Schemes::HttpsOnly ? "https" : "http,https");
    // The body is passed on as sent, still compressed if the server compressed it, so max_body
    // counts the encoded bytes.
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // The explicit size lets the body contain NUL bytes. curl does not copy POSTFIELDS, so body
      // must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      // POSTFIELDS turns the handle into a POST; this restores the verb of, for example, a PUT
      // with a body.
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (req.proxy == Proxy::Never) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      // The star matches every host, so a proxy named in the environment is not used either.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }
    if (req.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file->c_str());
    // stall_timeout doubles as the limit for connecting.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.stall_timeout.count()));
    std::chrono::milliseconds total_left{0};
    if (req.total_timeout) {
      // At least 1 ms, since curl takes 0 as no limit. Of a 60 s total, a hop that starts after 15
      // s gets 45000 ms.
      total_left = std::max(std::chrono::milliseconds(1),
                            *req.total_timeout -
                                std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_left.count()));
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);

    hop.last_activity = Steady::now();
    CURLcode rc = curl_easy_perform(c);
    // The order of these checks matters. When a callback stops the transfer, curl reports only a
    // general abort or write error, so the reason stored in the hop must be looked at before rc.
    if (hop.error) return Err(*hop.error);
    if (hop.past_deadline || (rc == CURLE_OPERATION_TIMEDOUT && total_timed_out(req, c, started, total_left)))
      return Err(deadline_text(*req.total_timeout));
    if (hop.stalled) return Err(stall_text(req.stall_timeout));
    // errbuf starts empty and curl does not fill it for every failure, hence the generic text as a
    // fallback.
    if (rc != CURLE_OK) return Err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

    if (!hop.redirecting) {
      if (!hop.head_done) {
        if (auto st = hop.deliver_head(); !st) return st;
      }
      return ok();
    }
    // With max_redirects of 1, the first redirect (hops 0) is followed and a second one (hops 1)
    // ends here.
    if (hops + 1 > req.max_redirects)
      return Err("Maximum (" + std::to_string(req.max_redirects) + ") redirects followed");
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    url = resolve(url, hop.location);
    // Browsers and curl turn a POST into a GET on these; 307 and 308 keep the method and body.
    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
      // A POST answered with 302 continues as a GET without a body, while a PUT answered with 301
      // stays a PUT with its body. HEAD stays HEAD even on 303, so no body is asked for.
      if (method != "HEAD") method = "GET";
      body.reset();
    }
  }
}

// Holds the whole body in memory, bounded only by req.max_body when that is set. If the transfer
// fails, the part received is dropped and only the error is returned.
Result<Response> fetch(const Request& req) {
  Response r;
  auto st = stream(
      req,
      [&](const Head& head) {
        r.head = head;
        return ok();
      },
      [&](std::string_view chunk) {
        r.body.append(chunk);
        return ok();
      });
  if (!st) return std::move(st).take_error();
  return r;
}

// The views refer to string literals and so stay valid for the life of the program. A code not
// listed, such as 299, gives the placeholder text, never an empty view.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// For example, 404 gives "404 Not Found".
std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace hollin::http
