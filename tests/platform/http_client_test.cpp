/*
 * Runs the HTTP client against local test servers, plain and TLS, and checks both what the client
 * returns and what the server saw. Tests that need the whole answer at once use http::fetch. Those
 * that care about the order of delivery go through collect, which feeds the callbacks of
 * http::stream into a Collected. Requests mostly come from get, which fits the allowed schemes and
 * the CA file to the server. Routes are set before the request that needs them, and exact error
 * texts are compared, so rewording a client message breaks tests here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "http_server.h"
#include "platform/http.h"

namespace hollin {
namespace {

using test::HttpReply;
using test::HttpServer;
using test::Tls;
using namespace std::chrono_literals;

// A server with a CA file gets a request that trusts that file and keeps the default schemes,
// which refuse plain HTTP. A server without one is plain, so HTTP has to be allowed explicitly.
http::Request get(const HttpServer& srv, const std::string& target) {
  http::Request r;
  r.url = srv.url(target);
  if (!srv.ca_file().empty()) r.ca_file = srv.ca_file();
  else r.schemes = http::Schemes::HttpOrHttps;
  return r;
}

// Chunks stay separate as delivered, and body() joins them. The optional head lets collect tell
// whether the head has arrived yet.
struct Collected {
  std::optional<http::Head> head;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string b;
    for (auto& c : chunks) b += c;
    return b;
  }
};

// Use a fresh Collected for each transfer: a second head written into the same one fails the
// delivered-twice check.
Status collect(const http::Request& req, Collected& out) {
  return http::stream(
      req,
      [&](const http::Head& h) {
        EXPECT_FALSE(out.head.has_value()) << "head delivered twice";
        out.head = h;
        return ok();
      },
      [&](std::string_view c) {
        EXPECT_TRUE(out.head.has_value()) << "chunk before head";
        // Copies the bytes into an owned string, since the view is not assumed to outlive the
        // callback.
        out.chunks.emplace_back(c);
        return ok();
      });
}

TEST(HttpClient, BodyFramings) {
  struct Case {
    const char* name;
    HttpReply::Length length;
    // The length announced in the head: 11 is 5 + 1 + 5 for the three pieces. The other two
    // framings announce none, so the head must carry nullopt rather than 0.
    std::optional<uint64_t> expect_length;
  };
  const Case cases[] = {
      {"content-length", HttpReply::Length::Exact, 11},
      {"no-length", HttpReply::Length::None, std::nullopt},
      {"chunked", HttpReply::Length::Chunked, std::nullopt},
  };
  for (Tls tls : {Tls::Off, Tls::On}) {
    HttpServer srv(tls);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      HttpReply reply;
      reply.pieces = {"hello", " ", "world"};
      reply.length = c.length;
      reply.piece_delay = 20ms;
      reply.headers = {{"X-Test", "yes"}};
      srv.route(std::string("/") + c.name, reply);
      Collected got;
      auto st = collect(get(srv, std::string("/") + c.name), got);
      ASSERT_TRUE(st.ok()) << st.error();
      ASSERT_TRUE(got.head);
      EXPECT_EQ(got.head->status, 200);
      EXPECT_EQ(got.head->content_length, c.expect_length);
      EXPECT_EQ(got.body(), "hello world");
      bool found = false;
      // The route sets "X-Test" but the lookup is for "x-test": header names are expected in lower
      // case, with values unchanged.
      for (auto& [k, v] : got.head->headers) found |= (k == "x-test" && v == "yes");
      EXPECT_TRUE(found);
    }
  }
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
  HttpServer srv;
  srv.route("/gone", HttpReply::text(503, "busy"));
  auto r = http::fetch(get(srv, "/gone"));
  // ok() means that a response arrived, whatever its status, so a 503 still carries its head and
  // body.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 503);
  EXPECT_EQ(r->body, "busy");
}

TEST(HttpClient, HttpsOnlyRefusesPlainStartAndPlainRedirect) {
  HttpServer plain;
  plain.route("/x", HttpReply::text(200, "plain"));
  // Built by hand because get would allow HTTP for a plain server, and the default schemes are
  // what is tested here.
  http::Request r;
  r.url = plain.url("/x");
  auto direct = http::fetch(r);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), http::refused_scheme_text(plain.url("/x")));

  HttpServer tls(Tls::On);
  tls.route("/hop", HttpReply::redirect(302, tls.url("/final")));
  tls.route("/final", HttpReply::text(200, "secure"));
  tls.route("/down", HttpReply::redirect(301, plain.url("/x")));
  auto followed = http::fetch(get(tls, "/hop"));
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->body, "secure");
  EXPECT_EQ(followed->head.url, tls.url("/final"));

  auto refused = http::fetch(get(tls, "/down"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), http::refused_scheme_text(plain.url("/x")));
  EXPECT_TRUE(plain.requests().empty()) << "the plain server must never be asked";
}

TEST(HttpClient, UntrustedCertificateFails) {
  HttpServer tls(Tls::On);
  tls.route("/", HttpReply::text(200, "x"));
  // Without ca_file the test server's certificate has no trusted issuer. The empty request list
  // below shows that the call fails before any request is served.
  http::Request r;
  r.url = tls.url("/");
  auto res = http::fetch(r);
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().empty());
  EXPECT_TRUE(tls.requests().empty());
}

TEST(HttpClient, RedirectLoopIsBounded) {
  HttpServer srv;
  srv.route("/loop", HttpReply::redirect(302, "/loop"));
  auto req = get(srv, "/loop");
  req.max_redirects = 3;
  auto res = http::fetch(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "Maximum (3) redirects followed");
  // One original request plus three followed redirects makes four; the redirect in the fourth
  // reply is the one over the limit.
  EXPECT_EQ(srv.requests().size(), 4u);

  req.max_redirects = 0;  // the 3xx itself is the answer
  auto raw = http::fetch(req);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->head.status, 302);
}

TEST(HttpClient, StallsEndTheCall) {
  HttpServer srv;
  HttpReply no_head;
  no_head.stall_before_head = true;
  HttpReply mid_body;
  mid_body.pieces = {"abc", "def"};
  // Here the head and "abc" have already arrived, so the stall limit must also apply in the middle
  // of a body.
  mid_body.stall_after_pieces = 1;
  srv.route("/nohead", no_head);
  srv.route("/midbody", mid_body);
  for (const char* target : {"/nohead", "/midbody"}) {
    SCOPED_TRACE(target);
    auto req = get(srv, target);
    req.stall_timeout = 1s;
    Collected got;
    auto st = collect(req, got);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), http::stall_text(1s));
    EXPECT_EQ(st.error(), "connection stalled: no data received for 1 s");
  }
}

// Only a request that sets one has an overall limit: a body that drips, a byte now and then, never
// stalls, and runs to its end unless the request's total_timeout ends it.
TEST(HttpClient, OnlyATotalTimeoutEndsADrippingBody) {
  HttpServer srv;
  HttpReply drip;
  drip.pieces.assign(20, "x");
  // Twenty pieces at 50 ms take about a second in all, well over the 300 ms stall limit, while
  // each gap stays below it.
  drip.piece_delay = 50ms;
  srv.route("/drip", drip);
  auto req = get(srv, "/drip");
  req.stall_timeout = 300ms;
  Collected whole;
  ASSERT_TRUE(collect(req, whole).ok());
  EXPECT_EQ(whole.body(), std::string(20, 'x'));

  req.total_timeout = 300ms;
  Collected cut;
  auto st = collect(req, cut);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the transfer did not finish within 300 ms");
  EXPECT_EQ(http::deadline_text(30s), "the transfer did not finish within 30 s");
  EXPECT_LT(cut.body().size(), 20u);
}

TEST(HttpClient, CallbackErrorEndsTransferWithItsText) {
  HttpServer srv;
  srv.route("/big", HttpReply::text(200, std::string(100000, 'x')));
  // The error returned by the head callback must come back unchanged as the result of the stream.
  auto st = http::stream(
      get(srv, "/big"), [](const http::Head&) { return Status(Err("no thanks")); },
      [](std::string_view) { return ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no thanks");

  auto req = get(srv, "/big");
  req.max_body = 1000;
  auto capped = http::fetch(req);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "response body larger than 1000 bytes");
}

TEST(HttpClient, PostWithoutProxy) {
  HttpServer srv;
  srv.route("/job", HttpReply::text(200, "done"));
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto req = get(srv, "/job");
  req.method = "POST";
  req.body = "{\"a\":1}";
  req.headers = {"Content-Type: application/json"};
  // Both proxy variables point at a local port that is not the test server's, so the request
  // succeeds only if they are ignored.
  req.proxy = http::Proxy::Never;
  auto res = http::fetch(req);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // The variables are unset before this check because a failing ASSERT returns at once and would
  // leave them set for later tests in the process.
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "done");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(HttpClient, ConnectionRefusedGivesClientText) {
  uint16_t port;
  {
    // The inner scope destroys the server before the fetch, leaving a port number that was just
    // released.
    HttpServer srv;
    port = srv.port();
  }
  http::Request r;
  r.schemes = http::Schemes::HttpOrHttps;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = http::fetch(r);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("127.0.0.1"), std::string::npos) << res.error();
}

TEST(HttpClient, StatusTexts) {
  // Codes without a known name, such as 299 and 599, keep their number and get a placeholder text.
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"},
      {418, "418 I'm a teapot"}, {299, "299 <unknown status code>"}, {599, "599 <unknown status code>"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(http::status_text(code), text);
}

}  // namespace
}  // namespace hollin
