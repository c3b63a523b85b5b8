/*
 * Fetches a ship's access code and azimuth name by posting JSON jobs to an HTTP port on loopback.
 * The spawn functions record the request and start a detached thread; the run functions look in
 * the shared ship list first, then repeat a pause, a post and a check of the reply until one is
 * accepted or the attempts run out. The lock on the ship list is not held during a pause or a
 * request, so the ship is looked up again before a code is stored. Replies quoted in the log go
 * through a preview that masks runs of code-like words.
 */
#include "commands/channels/lens.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/channels/channel_threads.h"
#include "commands/ships/ship_name.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "state/ship_state.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

// Atomic because fetch threads read it while another thread may set it. Each post reads it once,
// so a change takes effect from the next request.
std::atomic<int64_t> g_timeout_ms{5000};
// A lens reply is a line or a short page; anything beyond this is not read.
constexpr size_t kMaxReplyBytes = 4u << 20;

std::string lens_url(uint16_t port) { return "http://localhost:" + std::to_string(port); }

void ship_log(const AppHandle& app, const std::string& pier_path, const std::string& line) {
  emit_ship_log(app, pier_path, line);
}

void ship_code(const AppHandle& app, const std::string& pier_path, const std::string& code) {
  nlohmann::json p;
  p["code"] = code;
  p["pier_path"] = pier_path;
  app->emit("ship-code", p);
}

struct LensReply {
  int status = 0;
  std::string text;
};

// One client per fetch thread, reused for all of its requests.
class LensClient {
 public:
  explicit LensClient(uint16_t port) : url_(lens_url(port)) {
    // The flag is shared by all clients: libcurl's global set-up has to be done before the first
    // handle is made, and two fetch threads may get here together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // A null handle is not reported here; post() checks for it and returns an error.
    h_ = curl_easy_init();
    std::string pin = "localhost:" + std::to_string(port) + ":127.0.0.1";
    resolve_ = curl_slist_append(nullptr, pin.c_str());
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  }
  ~LensClient() {
    // The handle goes first, since it keeps pointers to both lists rather than copies.
    if (h_) curl_easy_cleanup(h_);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(headers_);
  }
  LensClient(const LensClient&) = delete;
  LensClient& operator=(const LensClient&) = delete;

  // An error means that no final response head arrived. Once it has, the result carries the status
  // even if the body failed. The reply state lives in the object, so one client must not run two
  // posts at once.
  Result<LensReply> post(std::string_view job) {
    if (!h_) return Err("failed to create the HTTP client");
    // Reset drops the options but keeps open connections for reuse, so each option has to be set
    // again below.
    curl_easy_reset(h_);
    body_.clear();
    overflow_ = false;
    head_done_ = false;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `job` must stay alive until perform returns.
    // The explicit size below means that it needs no terminating NUL.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, job.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.size()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    // Loopback only: no proxy from the environment, no redirects, the name pinned to 127.0.0.1.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
    curl_easy_setopt(h_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // Bounds the whole transfer, from connecting to the last body byte.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &LensClient::on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &LensClient::on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);

    CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    // A 200 head followed by a stalled body ends with a time-out code, yet passes here as status
    // 200 with empty text; lens_code_rejection then calls it "empty response".
    if (rc != CURLE_OK && !(head_done_ && status >= 200)) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Err(std::move(text));
    }
    LensReply r;
    r.status = static_cast<int>(status);
    // The status counts once the head is in; a body that could not be read whole is empty.
    if (rc == CURLE_OK && !overflow_) r.text = unicode::lossy(body_);
    return r;
  }

 private:
  static size_t on_body(char* p, size_t size, size_t n, void* self_) {
    auto* self = static_cast<LensClient*>(self_);
    size_t len = size * n;
    // Checked before the append, so body_ never grows past the cap. Returning fewer bytes than
    // were offered makes libcurl abort the transfer.
    if (self->body_.size() + len > kMaxReplyBytes) {
      self->overflow_ = true;
      return 0;
    }
    self->body_.append(p, len);
    return len;
  }
  static size_t on_header(char* p, size_t size, size_t n, void* self_) {
    auto* self = static_cast<LensClient*>(self_);
    std::string_view line(p, size * n);
    // libcurl hands over the head line by line, and the blank line ends it. After a "100 Continue"
    // head the status is still 100, so the wait goes on for the real one.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->h_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) self->head_done_ = true;  // not an interim 1xx head
    }
    return size * n;
  }

  std::string url_;
  CURL* h_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* headers_ = nullptr;
  // This and the two flags below describe the current request: post() clears them and the
  // callbacks fill them.
  std::string body_;
  bool overflow_ = false;
  bool head_done_ = false;
};

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// `body` must own what it uses, because the detached thread can outlive the caller. A thread that
// cannot be started is logged and the caller is not told.
void start_detached(const char* what, const std::string& pier_path, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    eprintln(std::string("[hollin] Failed to start the ") + what + " thread for " + pier_path + ": " + e.what());
  }
}

}  // namespace

std::chrono::milliseconds lens_request_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_lens_request_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

// Takes the bare value out of a quoted reply. With \n standing for a backslash and an n, "abc\n"
// in quotes loses its outer white space, then its quotes, then the pair, and leaves abc.
std::string lens_code_candidate(std::string_view reply) {
  std::string_view t = unicode::trim(reply);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // The pair is dropped, not turned into a line break. The bound check leaves a lone backslash
    // at the very end as it is.
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'n') {
      ++i;
      continue;
    }
    out.push_back(t[i]);
  }
  // A second trim, since removing quotes and pairs can bare white space that was inside them.
  return std::string(unicode::trim(out));
}

// Any one of the three texts, anywhere in the reply, is enough; the match is case-sensitive.
bool lens_has_html_marker(std::string_view reply) {
  return reply.find("<html") != std::string_view::npos ||
         reply.find("Internal Server Error") != std::string_view::npos ||
         reply.find("/app/lens/hoon") != std::string_view::npos;
}

namespace {

// Plain ranges do not depend on the locale, and bytes of multi-byte characters simply fail them.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two syllables of the code's alphabet at i, in any case.
bool code_word_at(std::string_view s, size_t i) {
  // Also covers a start at the very end of the text, which after_separator can return.
  if (i + 6 > s.size()) return false;
  char low[6];
  for (size_t k = 0; k < 6; ++k) {
    char c = s[i + k];
    if (!is_ascii_letter(c)) return false;
    // Setting this bit lowers an ASCII letter ('A' 0x41 becomes 0x61); it is right only because
    // other characters were refused just above.
    low[k] = static_cast<char>(c | 0x20);
  }
  return is_patp_syllable(std::string_view(low, 3)) && is_patp_syllable(std::string_view(low + 3, 3));
}

// Where the word after a separator at i begins: up to eight characters that are neither letters,
// digits nor "~" (a "~" begins a name of its own).
size_t after_separator(std::string_view s, size_t i) {
  // An empty separator is allowed, so words written without a gap still form a run. The limit
  // counts bytes: an em dash in UTF-8 uses three of the eight.
  size_t j = i;
  while (j < s.size() && j - i < 8) {
    char c = s[j];
    if (is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '~') break;
    ++j;
  }
  return j;
}

}  // namespace

// Stars out runs of four or more six-letter code words and keeps the rest. Four words joined by
// "-" from offset 0 move `end` through 6, 13, 20 and 27; the 24 letters become stars and the
// hyphens stay. The length does not change, so offsets remain valid.
std::string mask_login_codes(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size();) {
    if (!code_word_at(out, i)) {
      ++i;
      continue;
    }
    size_t end = i + 6, words = 1;
    for (;;) {
      size_t next = after_separator(out, end);
      if (!code_word_at(out, next)) break;
      end = next + 6;
      ++words;
    }
    // Shorter runs, such as a two-word name, stay readable. The search moves on by one byte, not
    // to `end`, because a longer run may begin at another alignment.
    if (words < 4) {
      ++i;
      continue;
    }
    // The whole run, so that no part of a code shows beside a word that looks like one more.
    for (size_t k = i; k < end; ++k)
      if (is_ascii_letter(out[k])) out[k] = '*';
    i = end;
  }
  return out;
}

std::string lens_reply_preview(std::string_view raw) {
  // A reply can be the login code itself (the name and code fetches can cross): it never reaches
  // a log line.
  const std::string masked = mask_login_codes(raw);
  // The masking comes before the cut to 160 characters: cutting first could leave fewer than four
  // words of a code, which the mask would let through.
  std::string_view reply = masked;
  std::string out;
  size_t i = 0, count = 0;
  // The limit counts decoded characters, not bytes, so the cut does not split a multi-byte
  // character.
  while (i < reply.size() && count < 160) {
    size_t start = i;
    char32_t c = unicode::next_scalar(reply, i);
    // Keeps the preview on one log line; "\r\n" becomes two spaces.
    if (c == U'\n' || c == U'\r') out.push_back(' ');
    else out.append(reply.substr(start, i - start));
    ++count;
  }
  return out;
}

// An empty optional means that the reply is accepted. The first matching reason wins, so an error
// page with status 500 is reported by its status and not as HTML.
std::optional<std::string> lens_code_rejection(int status, std::string_view reply) {
  std::string candidate = lens_code_candidate(reply);
  if (!is_2xx(status)) return "HTTP " + http::status_text(status) + " from lens";
  // Reached only with a 2xx status, so it catches an error page that was sent as a success.
  if (lens_has_html_marker(reply)) return std::string("lens returned Internal Server Error HTML");
  if (candidate.find("syntax error") != std::string::npos) return std::string("dojo syntax error in lens response");
  if (candidate.empty()) return std::string("empty response");
  return std::nullopt;
}

void run_access_code_fetch(const AppHandle& app, const std::string& pier_path, uint16_t port) {
  {
    auto ships = app->state().ships.lock();
    for (const auto& s : *ships) {
      if (s.pierPath != pier_path) continue;
      // A code of nothing but white space counts as missing and is fetched again.
      if (!unicode::trim(unicode::lossy(s.accessCode)).empty()) {
        ship_log(app, pier_path, "[lens] access code already present, skipping fetch");
        // The stored code is still announced, so a listener gets its answer without a request to
        // the ship.
        ship_code(app, pier_path, s.accessCode);
        return;
      }
      break;
    }
  }

  const std::string url = lens_url(port);
  const std::string job(kLensCodeJob), cancel(kLensCancelJob);
  ship_log(app, pier_path, "[lens] sending command to http://localhost:" + std::to_string(port) + " :: " + job);
  ship_log(app, pier_path, "[lens] exact request => method=POST url=" + url +
                               " headers={\"Content-Type\":\"application/json\"} body=" + job);
  ship_log(app, pier_path, "[lens] powershell test => Invoke-WebRequest -UseBasicParsing -Method POST -Uri \"" + url +
                               "\" -ContentType \"application/json\" -Body '" + job + "'");
  ship_log(app, pier_path, "[lens] preflight reset => method=POST url=" + url + " body=" + cancel);

  LensClient client(port);
  // The outcome is only logged: a failed reset does not stop the attempts that follow.
  auto pre = client.post(cancel);
  if (pre) ship_log(app, pier_path, "[lens] preflight reset result => HTTP " + http::status_text(pre->status));
  else ship_log(app, pier_path, "[lens] preflight reset failed => " + pre.error());

  std::optional<std::string> code;
  for (int n = 1; n <= kLensCodeAttempts && !code; ++n) {
    // The pause comes before each attempt, the first included, so it also separates the reset from
    // the first job.
    sleep_ms(kLensAttemptPauseMs);
    auto reply = client.post(job);
    if (!reply) {
      ship_log(app, pier_path, "[lens] attempt " + std::to_string(n) + " \u2014 request failed: " + reply.error() +
                                   ", retrying\u2026");
    } else if (auto why = lens_code_rejection(reply->status, reply->text)) {
      ship_log(app, pier_path, "[lens] attempt " + std::to_string(n) + " \u2014 " + *why + ", retrying\u2026 preview: " +
                                   lens_reply_preview(reply->text));
      // A 2xx reply that was rejected is retried without a reset. The result of this cancel is
      // ignored, as the next attempt is judged by its own reply.
      if (!is_2xx(reply->status)) {
        ship_log(app, pier_path, "[lens] retry reset => sending cancel to clear possible stale job");
        (void)client.post(cancel);
      }
    } else {
      code = lens_code_candidate(reply->text);
      // Leaves before the check below, so a code found on the last attempt is not taken for giving
      // up.
      break;
    }
    // Failed requests and rejected replies both come through here. The last one returns, so the
    // code after the loop can rely on `code` being set.
    if (n == kLensCodeAttempts) {
      ship_log(app, pier_path, "[lens] gave up after 40 attempts \u2014 could not retrieve access code");
      return;
    }
  }

  {
    // A fresh lookup, because the list may have changed during the requests; references from the
    // first lookup would not be valid. The lock ends with this block, before save() and the event.
    auto ships = app->state().ships.lock();
    for (auto& s : *ships)
      if (s.pierPath == pier_path) {
        s.accessCode = *code;
        break;
      }
  }
  (void)app->state().save();
  ship_log(app, pier_path, "[lens] access code fetched successfully (masked)");
  ship_code(app, pier_path, *code);
}

// Simpler than the code fetch: a name that is already stored ends it silently, no cancel job is
// sent, and running out of attempts just ends the loop.
void run_azimuth_name_fetch(const AppHandle& app, const std::string& pier_path, uint16_t port) {
  {
    auto ships = app->state().ships.lock();
    for (const auto& s : *ships) {
      if (s.pierPath != pier_path) continue;
      if (!unicode::trim(unicode::lossy(s.azimuthName)).empty()) return;
      break;
    }
  }
  ship_log(app, pier_path, "[lens] requesting azimuth name via our");
  LensClient client(port);
  const std::string job(kLensNameJob);
  for (int n = 1; n <= kLensNameAttempts; ++n) {
    sleep_ms(kLensAttemptPauseMs);
    auto reply = client.post(job);
    if (!reply) {
      ship_log(app, pier_path, "[lens] azimuth attempt " + std::to_string(n) + " failed: " + reply.error() +
                                   ", retrying...");
      continue;
    }
    auto name = normalize_azimuth_name_response(reply->text);
    // Both conditions are needed: the text is normalized whatever the status, but a name found in
    // a non-2xx reply is not saved.
    if (is_2xx(reply->status) && name) {
      save_azimuth_name(app, pier_path, *name);
      return;
    }
    ship_log(app, pier_path, "[lens] azimuth attempt " + std::to_string(n) +
                                 " did not return a name, retrying... preview: " + lens_reply_preview(reply->text));
  }
}

void spawn_access_code_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port) {
  // Recorded before the switch is checked, so a request shows in the record even when threads are
  // turned off.
  record_channel_thread("code " + pier_path + " " + std::to_string(loopback_port));
  if (!channel_threads_recorder().start_threads) return;
  // A separate copy for the failure message, as pier_path itself is moved into the thread's
  // function. That function owns its path and app handle and refers to nothing of the caller's.
  std::string pier = pier_path;
  start_detached("access code fetch", pier, [app = std::move(app), pier_path = std::move(pier_path), loopback_port] {
    run_access_code_fetch(app, pier_path, loopback_port);
  });
}

void spawn_azimuth_name_fetch(AppHandle app, std::string pier_path, uint16_t loopback_port) {
  record_channel_thread("name " + pier_path + " " + std::to_string(loopback_port));
  if (!channel_threads_recorder().start_threads) return;
  // Copied for the same reason as in the code fetch: the original is moved away in the call below.
  std::string pier = pier_path;
  start_detached("azimuth name fetch", pier, [app = std::move(app), pier_path = std::move(pier_path), loopback_port] {
    run_azimuth_name_fetch(app, pier_path, loopback_port);
  });
}

}  // namespace hollin::commands
