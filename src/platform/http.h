// A small blocking HTTP client over libcurl, streaming the body to the caller chunk by chunk.
//
// Redirects are followed here rather than inside libcurl, so that every hop is checked against
// the request's scheme rule (downloads take https only, also after a redirect). A connection that
// delivers nothing (no response head, no further body bytes) for `stall_timeout` is abandoned; there
// is no overall time limit unless `total_timeout` is set, which holds for the whole request,
// redirects included. Safe to call from any thread; each call has its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace hollin::http {

enum class Schemes { HttpsOnly, HttpOrHttps };
enum class Proxy { FromEnvironment, Never };

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is (POST and the like)

  Schemes schemes = Schemes::HttpsOnly;
  Proxy proxy = Proxy::FromEnvironment;
  int max_redirects = 10;  // 0: a 3xx answer is handed back like any other
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<uint64_t> max_body;  // a longer body ends the call with an error
  std::optional<std::string> ca_file;  // extra trust root (PEM); the system roots otherwise
};

struct Head {
  int status = 0;
  std::optional<uint64_t> content_length;  // none when the answer announces no length
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string url;  // the address that gave this answer (after redirects)
};

// Called once with the final answer's head, then once per body chunk, in order. An error returned
// from either ends the transfer, and the call gives that error's text.
using HeadFn = std::function<Status(const Head&)>;
using ChunkFn = std::function<Status(std::string_view)>;

// Runs the request. The error text is the client's ("Could not resolve host: ...", "Failed to
// connect to ...", a refused scheme, the stall text) or the text a callback returned.
[[nodiscard]] Status stream(const Request& req, const HeadFn& on_head, const ChunkFn& on_chunk);

struct Response {
  Head head;
  std::string body;
};

// The whole answer in memory.
[[nodiscard]] Result<Response> fetch(const Request& req);

// The standard reason phrase ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found": the number, a blank and the reason phrase.
std::string status_text(int status);

// The texts of the client's own refusals.
std::string refused_scheme_text(std::string_view url);
std::string stall_text(std::chrono::milliseconds stall);
// "the transfer did not finish within 30 s": the request's total_timeout has passed.
std::string deadline_text(std::chrono::milliseconds total);

}  // namespace hollin::http
