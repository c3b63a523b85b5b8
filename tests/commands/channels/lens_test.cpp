/*
 * Drives the two loops that ask a ship's lens port for its login code and its azimuth name, plus
 * the functions that clean, judge and preview one reply. A test queues replies in FakeLens, runs a
 * fetch against its port, then compares log lines, events, the stored record, the pauses and the
 * job bodies received. Each job other than a cancel uses up one queued reply, so the queue has to
 * match the attempts in number and order. Pauses go to a fake clock, but request timeouts pass in
 * real time. The code belongs in its event and the ship record, not in log text.
 */
#include "commands/channels/lens.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "commands/channels/channel_threads.h"
#include "commands/ships/readers.h"
#include "commands/ships/ship_name.h"
#include "commands/ships/ship_logs.h"
#include "http_server.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;

// A loopback port with nothing listening on it.
uint16_t dead_port() {
  // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
  // back. Once the socket is closed, a connection to that port is refused at once instead of
  // timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname reads len as the room available, so it must hold the size of the address before
  // the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The status is judged before the text: a 500 with an HTML body is reported as HTTP 500, and an
// empty 404 as HTTP 404 rather than as an empty response. Text is looked at just for 200 to 299,
// which is why 199 and 302 are refused and 204 and 299 get as far as the empty check.
TEST(LensReplies, CandidateMarkerPreviewAndReasons) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string candidate;
    // No value means the reply is accepted and its candidate is the code.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"quoted code with escaped line break", 200, " \"lidlut-tabwed\\n\" \n", "lidlut-tabwed", std::nullopt},
      {"backslash-n inside is dropped, not a break", 200, "ab\\ncd", "abcd", std::nullopt},
      {"many quotes", 200, "\"\"\"x\"\"", "x", std::nullopt},
      {"bare quote", 200, "\"", "", "empty response"},
      {"blanks only", 204, "   \n", "", "empty response"},
      {"quotes only", 299, "\"\"\"", "", "empty response"},
      {"2xx with server error text", 200, "code Internal Server Error", "code Internal Server Error",
       "lens returned Internal Server Error HTML"},
      {"html", 200, "<html><body>x</body></html>", "<html><body>x</body></html>", "lens returned Internal Server Error HTML"},
      {"lens hoon path", 201, "/app/lens/hoon:<[1 2]>", "/app/lens/hoon:<[1 2]>", "lens returned Internal Server Error HTML"},
      {"dojo syntax error", 200, "\"syntax error at [1 1]\"", "syntax error at [1 1]", "dojo syntax error in lens response"},
      {"500 with html body", 500, "<html>Internal Server Error</html>", "<html>Internal Server Error</html>",
       "HTTP 500 Internal Server Error from lens"},
      {"404", 404, "", "", "HTTP 404 Not Found from lens"},
      {"302 is not followed", 302, "", "", "HTTP 302 Found from lens"},
      {"199", 199, "abc", "abc", "HTTP 199 <unknown status code> from lens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lens_code_candidate(c.reply), c.candidate);
    EXPECT_EQ(lens_code_rejection(c.status, c.reply), c.reason);
  }
  // The marker may stand anywhere in the text, but its case must match.
  EXPECT_TRUE(lens_has_html_marker("x<html"));
  EXPECT_FALSE(lens_has_html_marker("<HTML>"));

  // The preview is cut at 160 characters, not bytes: each é takes two bytes, so a cut by bytes
  // would end far sooner or split a letter. Every tenth character is a line break, which comes out
  // as a space.
  std::string long_reply;
  for (int i = 0; i < 200; ++i) long_reply += (i % 10 == 9) ? "\n" : "é";
  std::string preview = lens_reply_preview(long_reply);
  std::string want;
  for (int i = 0; i < 160; ++i) want += (i % 10 == 9) ? " " : "é";
  EXPECT_EQ(preview, want);
  // Carriage return and line feed are replaced one by one, so the pair leaves two spaces.
  EXPECT_EQ(lens_reply_preview("a\r\nb"), "a  b");
  // These lengths catch an accidental change to a job text, such as a lost space or quote, which
  // comparisons against the constants themselves would miss.
  EXPECT_EQ(kLensCodeJob.size(), 50u);
  EXPECT_EQ(kLensCancelJob.size(), 49u);
  EXPECT_EQ(kLensNameJob.size(), 48u);
}

// A lens that answers the code and name jobs from a queue and every cancel job with 200.
class FakeLens {
 public:
  FakeLens() {
    // A cancel is answered before the queue is touched, so tests queue nothing for it. When the
    // queue runs dry the 503 makes a fetch log one more failed attempt, and a missing reply shows
    // up in the log comparison. The lock covers the queue against push from the test's thread.
    server.set_handler([this](const test::HttpRequestSeen& req) {
      std::lock_guard<std::mutex> lock(mu);
      if (req.body == kLensCancelJob) return test::HttpReply::text(200, "");
      if (replies.empty()) return test::HttpReply::text(503, "no more");
      auto r = replies.front();
      replies.pop_front();
      return r;
    });
  }
  void push(test::HttpReply r) {
    std::lock_guard<std::mutex> lock(mu);
    replies.push_back(std::move(r));
  }
  // The job bodies in the order they came.
  std::vector<std::string> bodies() const {
    // Taken from the server's own record of requests, so cancel jobs are listed too.
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.body);
    return out;
  }

  test::HttpServer server;
  std::mutex mu;
  std::deque<test::HttpReply> replies;
};

class LensFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short enough that a reply held back for 1500 ms counts as a timeout without slowing the run
    // much. The setting outlives the fixture, so TearDown puts 5 seconds back.
    set_lens_request_timeout(milliseconds(400));
    state_ = std::make_shared<ShipState>(dir_.sub("data"));
    ShipInfo s;
    s.name = "zod";
    s.pierPath = pier_;
    s.status = "running";
    state_->ships.lock()->push_back(s);
    app_ = std::make_shared<test::RecordingApp>(state_);
  }
  void TearDown() override { set_lens_request_timeout(std::chrono::seconds(5)); }

  // The pauses expected for n attempts: 3 seconds for each, the successful one included.
  std::vector<milliseconds> pauses(size_t n) { return std::vector<milliseconds>(n, milliseconds(3000)); }
  std::string url(uint16_t port) { return "http://localhost:" + std::to_string(port); }
  // The four lines logged before the first answer is known. They depend on the port alone, so
  // tests with a live and with a dead port share them.
  std::vector<std::string> opening(uint16_t port) {
    const std::string job(kLensCodeJob);
    return {"[lens] sending command to " + url(port) + " :: " + job,
            "[lens] exact request => method=POST url=" + url(port) +
                " headers={\"Content-Type\":\"application/json\"} body=" + job,
            "[lens] powershell test => Invoke-WebRequest -UseBasicParsing -Method POST -Uri \"" + url(port) +
                "\" -ContentType \"application/json\" -Body '" + job + "'",
            "[lens] preflight reset => method=POST url=" + url(port) + " body=" + std::string(kLensCancelJob)};
  }
  // No ship-log line, standard error line or saved text other than the record holds the code.
  void expect_code_kept_private(const std::string& code, const test::StderrCapture& err) {
    // Give this the capture that was already in place while the fetch ran; one made later would
    // have seen nothing.
    for (const auto& l : app_->log_lines()) EXPECT_EQ(l.find(code), std::string::npos) << l;
    for (const auto& l : err.lines()) EXPECT_EQ(l.find(code), std::string::npos) << l;
  }

  // Declared first, so it is destroyed last, after the fixture has dropped its own hold on the
  // state that saves into this folder.
  test::TempDir dir_;
  // Just the key that ties events, log lines and the ship record together; the fetches never need
  // the folder to exist.
  std::string pier_ = "/piers/zod";
  std::shared_ptr<ShipState> state_;
  std::shared_ptr<test::RecordingApp> app_;
  FakeClock clock_;
};

// Walks one fetch through a different failure on each of six attempts and success on the seventh:
// 500, error text under a 200, empty, 404, timeout, dojo error, code.
TEST_F(LensFetch, AttemptSequenceThenCode) {
  // While this is in scope the 3 second pauses are recorded instead of waited for.
  ScopedClock use(clock_);
  test::StderrCapture err;
  FakeLens lens;
  // Longer than the preview allows: the markup and the two spaces from the line break take 48
  // characters, which leaves room for 112 of the 200 x's.
  std::string page = "<html><body><h1>500 Internal Server Error</h1>\r\n" + std::string(200, 'x') + "</body></html>";
  lens.push(test::HttpReply::text(500, page));
  lens.push(test::HttpReply::text(200, "\"abc\" Internal Server Error"));
  lens.push(test::HttpReply::text(200, "\""));
  lens.push(test::HttpReply::text(404, "nope"));
  // The head comes after 1500 ms against a limit of 400 ms, so attempt 5 fails and this text must
  // not be taken as the code.
  auto slow = test::HttpReply::text(200, "\"late-code\"");
  slow.head_delay = milliseconds(1500);
  lens.push(slow);
  lens.push(test::HttpReply::text(200, "\"syntax error\""));
  lens.push(test::HttpReply::text(200, "\"lidlut-tabwed-pillex-ridrup\\n\""));
  const uint16_t port = lens.server.port();

  run_access_code_fetch(app_, pier_, port);

  auto lines = app_->log_lines();
  std::vector<std::string> want = opening(port);
  want.push_back("[lens] preflight reset result => HTTP 200 OK");
  want.push_back("[lens] attempt 1 \u2014 HTTP 500 Internal Server Error from lens, retrying\u2026 preview: " +
                 std::string("<html><body><h1>500 Internal Server Error</h1>  ") + std::string(112, 'x'));
  want.push_back("[lens] retry reset => sending cancel to clear possible stale job");
  want.push_back("[lens] attempt 2 \u2014 lens returned Internal Server Error HTML, retrying\u2026 preview: \"abc\" Internal Server Error");
  want.push_back("[lens] attempt 3 \u2014 empty response, retrying\u2026 preview: \"");
  want.push_back("[lens] attempt 4 \u2014 HTTP 404 Not Found from lens, retrying\u2026 preview: nope");
  want.push_back("[lens] retry reset => sending cancel to clear possible stale job");
  // Stops here on a mismatch because the lines below are read by index. The three extra lines are
  // attempts 5 and 6 and the success; attempt 5 is matched in part, since the rest of its text is
  // the transport's own wording.
  ASSERT_EQ(lines.size(), want.size() + 3) << testing::PrintToString(lines);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_EQ(lines[want.size()].rfind("[lens] attempt 5 \u2014 request failed: ", 0), 0u) << lines[want.size()];
  // The first letter is left out so that either case of the word matches.
  EXPECT_NE(lines[want.size()].find("imed out"), std::string::npos) << lines[want.size()];
  EXPECT_EQ(lines[want.size() + 1], "[lens] attempt 6 \u2014 dojo syntax error in lens response, retrying\u2026 preview: \"syntax error\"");
  EXPECT_EQ(lines[want.size() + 2], "[lens] access code fetched successfully (masked)");

  const std::string code = "lidlut-tabwed-pillex-ridrup";
  auto codes = app_->events_named("ship-code");
  ASSERT_EQ(codes.size(), 1u);
  // The event carries the code in clear, unlike the log line above, which says only that it was
  // fetched.
  EXPECT_EQ(codes[0].payload, R"({"code":")" + code + R"(","pier_path":"/piers/zod"})");
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, code);
  EXPECT_NE(test::read_text(state_->registry_path()).find(code), std::string::npos);
  // Seven attempts, seven pauses: were pauses taken only after a failure, there would be six.
  EXPECT_EQ(clock_.sleeps(), pauses(7));
  expect_code_kept_private(code, err);

  const std::string job(kLensCodeJob), cancel(kLensCancelJob);
  // One cancel goes out before the first attempt. The other two follow attempts 1 and 4, which got
  // an HTTP error status; the refused 200 replies and the timeout are retried without one.
  EXPECT_EQ(lens.bodies(), (std::vector<std::string>{cancel, job, cancel, job, job, job, cancel, job, job, job}));
  for (const auto& r : lens.server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("host"), "localhost:" + std::to_string(port));
  }
}

// A refused connection does not end the fetch early: each of the 40 attempts is made, logged and
// paused for, and no retry cancel is sent in between.
TEST_F(LensFetch, RefusedEveryTimeGivesUpAfterForty) {
  ScopedClock use(clock_);
  const uint16_t port = dead_port();
  run_access_code_fetch(app_, pier_, port);
  auto lines = app_->log_lines();
  // Four opening lines, the failed preflight, 40 attempts and the closing line make 46.
  ASSERT_EQ(lines.size(), 4u + 1 + 40 + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), opening(port));
  EXPECT_EQ(lines[4].rfind("[lens] preflight reset failed => ", 0), 0u) << lines[4];
  for (int n = 1; n <= 40; ++n) {
    const std::string& l = lines[4 + n];
    EXPECT_EQ(l.rfind("[lens] attempt " + std::to_string(n) + " \u2014 request failed: ", 0), 0u) << l;
    // The ending is 13 bytes long: ten for the comma, space and word, and three for the ellipsis
    // in UTF-8.
    EXPECT_EQ(l.substr(l.size() - 13), ", retrying\u2026") << l;
  }
  EXPECT_EQ(lines.back(), "[lens] gave up after 40 attempts \u2014 could not retrieve access code");
  EXPECT_EQ(clock_.sleeps(), pauses(40));
  EXPECT_TRUE(app_->events_named("ship-code").empty());
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "");
}

// A stored code ends the fetch before any request or pause, but its event is still sent, so a
// listener gets the code either way.
TEST_F(LensFetch, StoredCodeSkipsUnlessBlank) {
  ScopedClock use(clock_);
  state_->ships.lock()->front().accessCode = " kept-code ";
  run_access_code_fetch(app_, pier_, dead_port());
  ASSERT_EQ(app_->events().size(), 2u);
  // The stored text is passed on as it stands, outer blanks included; blanks matter only for
  // deciding whether there is a code at all.
  EXPECT_EQ(app_->events()[0].payload,
            R"({"line":"[lens] access code already present, skipping fetch","pier_path":"/piers/zod"})");
  EXPECT_EQ(app_->events()[1].payload, R"({"code":" kept-code ","pier_path":"/piers/zod"})");
  EXPECT_TRUE(clock_.sleeps().empty());

  app_->clear();
  // Blanks alone count as no code, so this record must not stop a later fetch.
  state_->ships.lock()->front().accessCode = " \t ";
  FakeLens lens;
  lens.push(test::HttpReply::text(200, "new-code"));
  run_access_code_fetch(app_, "/piers/other", lens.server.port());  // no record: only the event
  EXPECT_EQ(app_->log_lines().back(), "[lens] access code fetched successfully (masked)");
  EXPECT_EQ(app_->events_named("ship-code").back().payload, R"({"code":"new-code","pier_path":"/piers/other"})");
  // The fetch for the other pier used up the first reply and left this record blank, so the same
  // code is queued again to show it being stored here.
  lens.push(test::HttpReply::text(200, "new-code"));
  run_access_code_fetch(app_, pier_, lens.server.port());
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "new-code");
}

// Both wrong turns are made visible: a proxy that refuses connections would fail the requests, and
// a followed redirect would bring back another code.
TEST_F(LensFetch, NoProxyNoRedirectLoopbackOnly) {
  ScopedClock use(clock_);
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  // Both spellings of each variable are set, and the no_proxy pair is removed because it could
  // exempt the loopback address and hide a proxy being used.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  FakeLens elsewhere;
  elsewhere.push(test::HttpReply::text(200, "stolen-code"));
  FakeLens lens;
  lens.push(test::HttpReply::redirect(302, elsewhere.server.url("/")));
  lens.push(test::HttpReply::text(200, "right-code"));
  run_access_code_fetch(app_, pier_, lens.server.port());
  // The environment belongs to the whole process, so the variables go away before later tests make
  // requests.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);

  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "right-code");
  EXPECT_TRUE(elsewhere.server.requests().empty());
  auto lines = app_->log_lines();
  EXPECT_EQ(lines[4], "[lens] preflight reset result => HTTP 200 OK");
  // The redirect is just a failed attempt with its own status, and its preview is empty.
  EXPECT_EQ(lines[5], "[lens] attempt 1 \u2014 HTTP 302 Found from lens, retrying\u2026 preview: ");
}

// A name needs both a good status and a leading "~": the first reply lacks the sign, the second
// has it but comes with a 500.
TEST_F(LensFetch, AzimuthNameAttempts) {
  ScopedClock use(clock_);
  FakeLens lens;
  lens.push(test::HttpReply::text(200, "\"zod\""));
  lens.push(test::HttpReply::text(500, "\"~zod\""));
  lens.push(test::HttpReply::text(200, "\"~sampel-palnet\\n\""));
  run_azimuth_name_fetch(app_, pier_, lens.server.port());
  EXPECT_EQ(app_->log_lines(), (std::vector<std::string>{
                                   "[lens] requesting azimuth name via our",
                                   "[lens] azimuth attempt 1 did not return a name, retrying... preview: \"zod\"",
                                   "[lens] azimuth attempt 2 did not return a name, retrying... preview: \"~zod\"",
                                   "[hollin] Azimuth name ~sampel-palnet",
                               }));
  EXPECT_EQ(state_->find_ship(pier_)->azimuthName, "~sampel-palnet");
  // Three name jobs and nothing else: this fetch sends no cancel, neither first nor between
  // attempts.
  EXPECT_EQ(lens.bodies(), std::vector<std::string>(3, std::string(kLensNameJob)));
  EXPECT_EQ(clock_.sleeps(), pauses(3));

  // A stored name: nothing at all.
  app_->clear();
  clock_.clear_sleeps();
  run_azimuth_name_fetch(app_, pier_, lens.server.port());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Four or more code-like words in a row are masked letter by letter, while separators and the text
// around them stay, so a preview keeps its length and shape. In the last case 150 x's, a space and
// nine characters fill the 160: masking comes before the cut, since the cut would leave
// "lidlut-ta", too short to be known as a code.
TEST(LensReplies, PreviewsNeverShowALoginCode) {
  struct Case {
    std::string reply, preview;
  };
  const std::vector<Case> cases = {
      {"\"lidlut-tabwed-pillex-ridrup\"", "\"******-******-******-******\""},
      {"lidlut-tabwed-pillex-ridrup\n", "******-******-******-****** "},
      {"code: ~lidlut-tabwed-pillex-ridrup.", "code: ~******-******-******-******."},
      // A word that looks like one more pair is masked along, so no part of the code shows.
      {"sampel-lidlut-tabwed-pillex-ridrup", "******-******-******-******-******"},
      {"xxlidlut-tabwed-pillex-ridrup", "xx******-******-******-******"},
      // Shorter runs are names, not codes.
      {"~sampel-palnet", "~sampel-palnet"},
      {"lidlut-tabwed-pillex", "lidlut-tabwed-pillex"},
      // Any case, any separator, or none.
      {"Lidlut-tabwed-pillex-ridrup", "******-******-******-******"},
      {"LIDLUT-TABWED-PILLEX-RIDRUP", "******-******-******-******"},
      {"lidlut tabwed pillex ridrup", "****** ****** ****** ******"},
      {"lidlut  tabwed\tpillex, ridrup", "******  ******\t******, ******"},
      {"LidLut_TabWed.PilLex:RidRup", "******_******.******:******"},
      {"lidlut - tabwed - pillex - ridrup", "****** - ****** - ****** - ******"},
      {"lidluttabwedpillexridrup", "************************"},
      {"\"~lidlut-tabwed-pillex-ridrup\"", "\"~******-******-******-******\""},
      // Words of other letters, and names that a "~" keeps apart, are not codes.
      {"update server backup failed", "update server backup failed"},
      {"abcdef-ghijkl-mnopqr-stuvwx", "abcdef-ghijkl-mnopqr-stuvwx"},
      {"~sampel-palnet ~sampel-palnet", "~sampel-palnet ~sampel-palnet"},
      {"lidlut    tabwed-pillex-ridrup", "******    ******-******-******"},
      {"lidlut         tabwed-pillex-ridrup", "lidlut         tabwed-pillex-ridrup"},
      {std::string(150, 'x') + " lidlut-tabwed-pillex-ridrup", std::string(150, 'x') + " ******-**"},
  };
  for (const auto& c : cases) EXPECT_EQ(lens_reply_preview(c.reply), c.preview) << c.reply;
}

// The name fetch refuses this reply because it has no leading "~", and a refused reply is
// previewed in the log, where the code would otherwise appear.
TEST_F(LensFetch, ACrossedReplyWithTheCodeIsNotLogged) {
  ScopedClock use(clock_);
  FakeLens lens;
  // The access-code job's answer reaches the name fetch.
  lens.push(test::HttpReply::text(200, "\"lidlut-tabwed-pillex-ridrup\""));
  // A good second reply ends the fetch after two attempts.
  lens.push(test::HttpReply::text(200, "\"~zod\""));
  run_azimuth_name_fetch(app_, pier_, lens.server.port());
  auto lines = app_->log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[lens] azimuth attempt 1 did not return a name, retrying... preview: \"******-******-******-******\"");
  // The ship's log file is read as well, since it is a separate copy of the lines that the app
  // recorded.
  std::string file = test::read_text(ship_logs_folder(state_->app_data_dir()) + "/" + ship_log_file_name(pier_));
  EXPECT_EQ(file.find("lidlut"), std::string::npos) << file;
  for (const auto& l : lines) EXPECT_EQ(l.find("lidlut"), std::string::npos) << l;
}

// Whatever lens answers that starts with "~" once cleaned, and is neither a dojo error nor a page,
// is the ship's name: a moon's four words too, though a login code has four words as well (a code
// never starts with "~").
TEST_F(LensFetch, EveryNameThatStartsWithATildeIsTaken) {
  ScopedClock use(clock_);
  const std::pair<std::string, std::string> cases[] = {
      {"\"~faslen-tocrel-sampel-palnet\"", "~faslen-tocrel-sampel-palnet"},
      {"\"~zod\\n\"", "~zod"},
      {"~dasres-ragnep-lislyt-ritpub--fitfep-lidpel-marfel-ritdut", "~dasres-ragnep-lislyt-ritpub--fitfep-lidpel-marfel-ritdut"},
      {" ~Sampel-palnet ok ", "~Sampel-palnet ok"},
  };
  for (const auto& [reply, name] : cases) {
    SCOPED_TRACE(reply);
    // A name left from the case before would make the fetch return without asking.
    state_->ships.lock()->front().azimuthName.clear();
    app_->clear();
    FakeLens lens;
    lens.push(test::HttpReply::text(200, reply));
    run_azimuth_name_fetch(app_, pier_, lens.server.port());
    // Exactly two lines means that the first reply was taken, with no attempt refused.
    EXPECT_EQ(app_->log_lines(),
              (std::vector<std::string>{"[lens] requesting azimuth name via our", "[hollin] Azimuth name " + name}));
    EXPECT_EQ(state_->find_ship(pier_)->azimuthName, name);
  }
}

// A moon's runtime prints no mdns line: its name comes from lens, here the fake runtime's, through
// the fetch that the stdout reader starts when the pier is live.
TEST_F(LensFetch, AMoonGetsItsNameFromTheRuntimesLens) {
  ScopedClock use(clock_);
  const std::string moon = "~faslen-tocrel-sampel-palnet";
  // The fake is told the code and the name its lens should give, prints the live line that sets
  // off the fetches, then stays up until its stdin closes.
  const std::string runtime = dir_.sub("bin/urbit");
  test::install_fake_urbit(runtime, "lens lidlut-tabwed-pillex-ridrup " + moon + "\nout pier (" + pier_ +
                                        "): live\nwait-stdin\n");
  SpawnOptions o{Stdio::Pipe, Stdio::Pipe, Stdio::Null};
  auto child = spawn({runtime, pier_}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  Fd in = child->take_stdin();
  // The reader blocks until the runtime's output ends, so it needs its own thread. The lambda is
  // mutable because the pipe is moved out of its capture.
  std::thread reader([this, out = child->take_stdout()]() mutable {
    run_stdout_reader(app_, pier_, claim_run(pier_), std::move(out), SizeRefresh::No);
  });
  // These waits must not leave the test on failure: destroying a thread that has not been joined
  // ends the whole process. They also keep the runtime up until both answers are in.
  EXPECT_TRUE(app_->wait_for_event("ship-azimuth-name"));
  EXPECT_TRUE(app_->wait_for_event("ship-code"));
  // Closing stdin lets the fake finish, which closes its output and lets the reader return.
  // Joining first would wait without end.
  in.reset();
  reader.join();
  (void)child->wait();

  EXPECT_EQ(state_->find_ship(pier_)->azimuthName, moon);
  auto names = app_->events_named("ship-azimuth-name");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].json(), (nlohmann::json{{"azimuth_name", moon}, {"pier_path", pier_}}));
  auto lines = app_->log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[hollin] Azimuth name " + moon), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("did not return a name"), std::string::npos) << l;
  // The code stays out of every line all the same.
  for (const auto& l : lines) EXPECT_EQ(l.find("lidlut"), std::string::npos) << l;
}

// One opening line and 20 failed attempts make 21, so line n belongs to attempt n and no closing
// line follows the last one.
TEST_F(LensFetch, AzimuthNameGivesUpSilently) {
  ScopedClock use(clock_);
  const uint16_t port = dead_port();
  run_azimuth_name_fetch(app_, pier_, port);
  auto lines = app_->log_lines();
  ASSERT_EQ(lines.size(), 21u);
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(lines[n].rfind("[lens] azimuth attempt " + std::to_string(n) + " failed: ", 0), 0u) << lines[n];
    EXPECT_EQ(lines[n].substr(lines[n].size() - 13), ", retrying...") << lines[n];
  }
  EXPECT_EQ(clock_.sleeps(), pauses(20));
  EXPECT_EQ(state_->find_ship(pier_)->azimuthName, "");
}

TEST_F(LensFetch, SpawnedThreadsRunDetached) {
  ScopedClock use(clock_);
  channel_threads_recorder().record_calls = true;
  FakeLens lens;
  lens.push(test::HttpReply::text(200, "spawned-code"));
  spawn_access_code_fetch(app_, pier_, lens.server.port());
  // Both jobs draw on the same queue, so the code has to be in before the name reply is queued and
  // the name fetch starts; otherwise either could take the other's reply.
  ASSERT_TRUE(app_->wait_for_event("ship-code"));
  // Read without waiting: the record must already hold the code when its event goes out.
  EXPECT_EQ(state_->find_ship(pier_)->accessCode, "spawned-code");
  lens.push(test::HttpReply::text(200, "~zod"));
  spawn_azimuth_name_fetch(app_, pier_, lens.server.port());
  ASSERT_TRUE(app_->wait_for_event("ship-azimuth-name"));
  // The access-code thread saves after its last event; let it finish before the folder goes.
  EXPECT_TRUE(test::wait_until([&] { return state_->find_ship(pier_)->azimuthName == "~zod"; }));
  auto& rec = channel_threads_recorder();
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"code /piers/zod " + std::to_string(lens.server.port()),
                                                 "name /piers/zod " + std::to_string(lens.server.port())}));
}

}  // namespace
}  // namespace hollin::commands
