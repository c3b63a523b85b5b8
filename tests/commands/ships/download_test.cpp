/*
 * Exercises fetching a runtime archive over HTTPS and unpacking it, using a local TLS server and
 * throwaway folders. The fixture points the shared download source at that server before each test
 * and restores the default afterwards, so a test picks a reply with serve() and then calls
 * download_urbit(). Outcomes are judged by the returned path or exact error text, by the
 * download-progress events the app recorded, and by what remains in the destination folder. The
 * ExtractUrbit tests need no server: they hand archive bytes straight to extract_urbit().
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tar_gz.h"
#include "commands/ships/download.h"
#include "http_server.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace hollin {
namespace {

using namespace commands;
using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpServer;
using test::make_tar;
using test::read_text;
using test::TarEntry;
using test::TempDir;

const std::string kRuntime = "#!/bin/sh\necho fake runtime\n";

// Members initialise in declaration order, and that order matters: state and dest call dir.sub(),
// and app takes state.
struct Download : ::testing::Test {
  HttpServer server{test::Tls::On};
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);
  std::string dest = dir.sub("dest");

  // The destination folder has to be made here because download_urbit() does not create it. Fields
  // not assigned, such as the byte caps, keep their DownloadSource defaults, which the
  // over-the-cap case in Failures relies on.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    DownloadSource src;
    src.url = server.url("/install/linux-x86_64/latest");
    src.ca_file = server.ca_file();
    src.stall_timeout = 1s;
    set_download_source(src);
  }
  // The source outlives the fixture, so without this a later test would still point at a server
  // that is gone.
  void TearDown() override { set_download_source(default_download_source()); }

  void serve(HttpReply reply) { server.route("/install/linux-x86_64/latest", std::move(reply)); }
  // Cuts the body into at most n pieces, n being at least 1, by rounding the piece size up. Ten
  // bytes with n = 3 give a step of 4 and pieces of 4, 4 and 2; with n = 6 the step is 2 and only
  // five pieces result. An empty body gives a step of 0, but the loop is then never entered.
  static HttpReply pieces_of(const std::string& body, size_t n, HttpReply::Length length) {
    HttpReply r;
    size_t step = (body.size() + n - 1) / n;
    for (size_t i = 0; i < body.size(); i += step) r.pieces.push_back(body.substr(i, step));
    r.length = length;
    r.piece_delay = 30ms;
    return r;
  }
  // Returns the payloads as raw text, so that tests can compare how numbers are printed and not
  // just their values.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (auto& e : app->events_named("download-progress")) out.push_back(e.payload);
    return out;
  }
};

// Only inspects the configured values and fetches nothing. download_source_at() takes a scheme,
// host and port and appends the same path as the default.
TEST_F(Download, DefaultSourceIsTheVendorPath) {
  EXPECT_EQ(default_download_source().url, std::string(HOLLIN_DOWNLOAD_HOST) + "/install/linux-x86_64/latest");
  EXPECT_EQ(default_download_source().stall_timeout, 60s);
  EXPECT_EQ(download_source_at("https://127.0.0.1:4443").url, "https://127.0.0.1:4443/install/linux-x86_64/latest");
}

TEST_F(Download, WithLengthEndsAtHundredPercent) {
  // The README has to be passed over, and the entry that is unpacked ends up as "urbit" whatever
  // its own name was.
  std::string archive = make_tar({{"README", "read me"}, {"vere-linux-x86_64", kRuntime, TarEntry::File, 0600}});
  serve(pieces_of(archive, 3, HttpReply::Length::Exact));
  auto r = download_urbit(app, dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), dest + "/urbit");
  EXPECT_EQ(read_text(dest + "/urbit"), kRuntime);
  struct stat st{};
  ASSERT_EQ(::stat((dest + "/urbit").c_str(), &st), 0);
  // The entry is stored with mode 0600, so 0755 shows that the mode is set by the unpacking and
  // not copied from the archive. The mask drops the file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto events = progress();
  // The number of events is left open because pieces may arrive together; only the last one has a
  // fixed content.
  ASSERT_GE(events.size(), 1u);
  std::string n = std::to_string(archive.size());
  EXPECT_EQ(events.back(), "{\"percent\":100.0,\"downloaded\":" + n + ",\"total\":" + n + "}");
  // Starting from 0 with a strict comparison means that even the first event must report at least
  // one byte.
  uint64_t last = 0;
  for (auto& e : app->events_named("download-progress")) {
    auto j = e.json();
    EXPECT_GT(j["downloaded"].get<uint64_t>(), last);
    last = j["downloaded"].get<uint64_t>();
    // Divides before multiplying, all in float, because another order or a wider type can round
    // differently.
    float want = static_cast<float>(last) / static_cast<float>(archive.size()) * 100.0f;
    EXPECT_FLOAT_EQ(j["percent"].get<float>(), want);
  }
}

TEST_F(Download, PercentIsAThirtyTwoBitFloatPrintedShortest) {
  // Bodies that are not archives still report progress before the unpacking fails.
  HttpReply r;
  // No length is set on the reply, yet the events carry a total of 3, so a default reply announces
  // its length. The pause between pieces lets each byte arrive alone, which the exact list of
  // three events depends on.
  r.pieces = {"a", "b", "c"};
  r.piece_delay = 50ms;
  serve(r);
  auto res = download_urbit(app, dest);
  ASSERT_FALSE(res.ok());
  // In float, 1/3 is slightly above a third, so times 100 it prints as 33.333336. The same sum in
  // double would print more digits.
  EXPECT_EQ(progress(), (std::vector<std::string>{"{\"percent\":33.333336,\"downloaded\":1,\"total\":3}",
                                                  "{\"percent\":66.66667,\"downloaded\":2,\"total\":3}",
                                                  "{\"percent\":100.0,\"downloaded\":3,\"total\":3}"}));
}

TEST_F(Download, WithoutLengthReportsZeros) {
  std::string archive = make_tar({{"bin/urbit", kRuntime}});
  for (auto length : {HttpReply::Length::None, HttpReply::Length::Chunked}) {
    // The app keeps its events between downloads, so the second reply kind would otherwise be
    // judged on the first one's events as well.
    app->clear();
    serve(pieces_of(archive, 3, length));
    // The trailing slash must not be doubled in the returned path. On the second pass the file
    // from the first is already there and gets replaced.
    auto r = download_urbit(app, dest + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), dest + "/urbit");
    auto events = app->events_named("download-progress");
    ASSERT_FALSE(events.empty());
    for (auto& e : events) {
      EXPECT_EQ(e.json()["total"], 0);
      // Fifteen characters reach through the comma, so a value such as 0.05 would not match.
      EXPECT_EQ(e.payload.substr(0, 15), "{\"percent\":0.0,");
    }
    EXPECT_EQ(events.back().json()["downloaded"], archive.size());
  }
}

TEST_F(Download, Failures) {
  // A server without TLS that offers a perfectly good archive. If the redirect to it were
  // followed, the download would succeed, so the refusal can only come from the scheme.
  HttpServer plain;
  plain.route("/elsewhere", HttpReply::text(200, make_tar({{"urbit", kRuntime}})));
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;  // empty: any text that is not ours
    // Whether progress is expected: refusals based on the status, the redirect or the announced
    // length come before any body byte is counted.
    bool events;
  };
  HttpReply stalled;
  stalled.pieces = {"abc", "def"};
  // Sends "abc" and then goes quiet, so there is progress first and the stall error one second
  // later.
  stalled.stall_after_pieces = 1;
  HttpReply huge;
  // Announces 2^60 bytes but sends none, so the refusal must come from the header alone; waiting
  // for the body would end in the stall text instead.
  huge.declared_length = 1ULL << 60;
  huge.stall_after_pieces = 0;
  const Case cases[] = {
      {"404", HttpReply::text(404, "no"), "HTTP 404 Not Found", false},
      {"503", HttpReply::text(503, "busy"), "HTTP 503 Service Unavailable", false},
      {"unknown status", HttpReply::text(599, "odd"), "HTTP 599 <unknown status code>", false},
      {"not gzip", HttpReply::text(200, "this is not gzip data at all"), "", true},
      {"bare tar", HttpReply::text(200, make_tar({{"urbit", kRuntime}}, false)), "invalid gzip header", true},
      {"no runtime", HttpReply::text(200, make_tar({{"README", "x"}, {"urbitx", "y"}})),
       "urbit binary not found in archive", true},
      {"stall", stalled, http::stall_text(1s), true},
      {"redirect to http", HttpReply::redirect(302, plain.url("/elsewhere")),
       http::refused_scheme_text(plain.url("/elsewhere")), false},
      {"announced length over the cap", huge, "The runtime download is larger than 512 MiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear();
    serve(c.reply);
    auto r = download_urbit(app, dest);
    ASSERT_FALSE(r.ok());
    if (c.error.empty()) {
      EXPECT_NE(r.error(), "urbit binary not found in archive");
      EXPECT_FALSE(r.error().empty());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Looks at events of every name, so a case without progress must not have emitted anything
    // else either.
    EXPECT_EQ(!app->events().empty(), c.events);
    EXPECT_FALSE(fs::exists(dest + "/urbit"));
  }
  EXPECT_TRUE(plain.requests().empty());
  // readdir() also lists "." and ".." for an empty folder, so these are left out of the count.
  auto left = ::opendir(dest.c_str());
  int entries = 0;
  while (auto* e = ::readdir(left)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(left);
  EXPECT_EQ(entries, 0) << "no temporary left behind";
}

// Bytes that do not compress.
std::string noise(size_t n) {
  std::string out(n, '\0');
  // A linear congruential generator with a fixed seed, so each run gets the same bytes. Arithmetic
  // wraps at 32 bits, and the top byte is taken because the low bits of such a generator repeat
  // after short cycles.
  uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST_F(Download, CapsOnTheWireAndOnTheUnpackedRuntime) {
  // Starts from the fixture's source so that the URL and CA file stay, and lowers only the two
  // caps: 65536 bytes on the wire and 262144 bytes for the runtime.
  DownloadSource src = download_source();
  src.max_download_bytes = 64 << 10;
  src.max_runtime_bytes = 256 << 10;
  set_download_source(src);
  HttpReply announced = HttpReply::text(200, make_tar({{"urbit", noise(100 << 10)}}));
  // With no announced length, only counting the bytes as they arrive can notice the cap.
  HttpReply unannounced = pieces_of(make_tar({{"urbit", noise(100 << 10)}}), 10, HttpReply::Length::None);
  unannounced.piece_delay = 0ms;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;
  };
  // A mebibyte of zeros compresses far below the wire cap, so only the cap on the unpacked runtime
  // stops it. The sparse entry claims 102400 bytes but stores none, and is refused as incomplete
  // instead of becoming a file of zeros.
  const Case cases[] = {
      {"announced body over the cap", announced, "The runtime download is larger than 65536 bytes"},
      {"body without a length over the cap", unannounced, "The runtime download is larger than 65536 bytes"},
      {"gzip bomb", HttpReply::text(200, make_tar({{"urbit", std::string(1 << 20, '\0')}})),
       "The runtime in the archive is larger than 262144 bytes"},
      {"all-hole sparse runtime", HttpReply::text(200, test::make_all_hole_sparse_tar("urbit", 100 << 10)),
       "The runtime in the archive is incomplete: 0 of 102400 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    auto r = download_urbit(app, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    auto left = ::opendir(dest.c_str());
    int entries = 0;
    while (auto* e = ::readdir(left)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(left);
    EXPECT_EQ(entries, 0) << "nothing left behind";
  }
  // Just within both caps.
  serve(HttpReply::text(200, make_tar({{"urbit", std::string(256 << 10, '\0')}})));
  // The runtime is exactly 262144 bytes, which shows that the cap itself is still allowed.
  auto r = download_urbit(app, dest);
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st{};
  ASSERT_EQ(::stat(r.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 256 << 10);
}

// A runtime over a slow line takes as long as it takes: a download that goes on arriving, however
// long in all, completes; only one that stops arriving ends, after the stall bound.
TEST_F(Download, ASlowButSteadyDownloadCompletesAndAStalledOneEnds) {
  DownloadSource src = download_source();
  src.stall_timeout = 800ms;
  set_download_source(src);
  const std::string archive = make_tar({{"urbit", kRuntime}});
  // Some forty pieces 50 ms apart: over twice the stall bound in all, each gap well within it,
  // with room for a busy machine's pauses.
  HttpReply slow = pieces_of(archive, 40, HttpReply::Length::Exact);
  slow.piece_delay = 50ms;
  // Rounding in pieces_of() can give fewer than 40. With 20 pieces, the 19 gaps of 50 ms still
  // make 950 ms, beyond the 800 ms bound.
  ASSERT_GE(slow.pieces.size(), 20u);
  serve(slow);
  auto r = download_urbit(app, dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(dest + "/urbit"), kRuntime);
  EXPECT_EQ(app->events_named("download-progress").size(), slow.pieces.size());

  app->clear();
  // Removes the first download's result, so that the final check speaks only about the stalled
  // one.
  ASSERT_TRUE(fs::remove_all(dest + "/urbit").ok());
  HttpReply stalled = slow;
  stalled.stall_after_pieces = 10;
  serve(stalled);
  r = download_urbit(app, dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), http::stall_text(800ms));
  EXPECT_EQ(app->events_named("download-progress").size(), 10u);
  EXPECT_FALSE(fs::exists(dest + "/urbit"));
}

TEST_F(Download, MissingDestinationIsNoticedAfterTheDownload) {
  std::string archive = make_tar({{"urbit", kRuntime}});
  serve(HttpReply::text(200, archive));
  auto r = download_urbit(app, dir.sub("nowhere"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // Progress was reported, so the body was fetched before the folder was found missing. The folder
  // is not created along the way.
  EXPECT_FALSE(app->events_named("download-progress").empty());
  EXPECT_FALSE(fs::exists(dir.sub("nowhere")));
}

TEST(ExtractUrbit, EntryNameRules) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string want;  // contents of the unpacked file, or the error text
    bool ok;
  };
  // Only the last path component counts, and case matters: "urbit", "urbit.exe" and names starting
  // with "urbit-" or "vere-" match, even with nothing after the dash. The first match decides; if
  // it is a folder or a link, the whole archive is refused and the search does not go on.
  const Case cases[] = {
      {"nested path", {{"vere-v3/bin/urbit", "nested"}}, "nested", true},
      {"near misses skipped", {{"Urbit", "1"}, {"urbitx", "2"}, {"vere", "3"}, {"urbit-", "4"}}, "4", true},
      {"vere- alone", {{"x/vere-", "5"}}, "5", true},
      {"urbit.exe", {{"urbit.exe", "6"}}, "6", true},
      {"first in order wins", {{"urbit-linux", "first"}, {"urbit", "second"}}, "first", true},
      {"folder named like the runtime then file", {{"urbit-dir/", "", TarEntry::Dir, 0755}, {"z", "x"}},
       "the runtime entry in the archive is not a regular file: urbit-dir/", false},
      {"symlink refused", {{"urbit", "/bin/sh", TarEntry::Symlink}},
       "the runtime entry in the archive is not a regular file: urbit", false},
      {"hardlink refused", {{"README", "r"}, {"urbit", "README", TarEntry::Hardlink}},
       "the runtime entry in the archive is not a regular file: urbit", false},
      {"nothing", {{"README", "r"}}, "urbit binary not found in archive", false},
      {"empty archive", {}, "urbit binary not found in archive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = extract_urbit(make_tar(c.entries), dir.path());
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
    if (c.ok) {
      EXPECT_EQ(read_text(dir.sub("urbit")), c.want);
    } else {
      EXPECT_EQ(r.error(), c.want);
      EXPECT_FALSE(fs::exists(dir.sub("urbit")));
    }
  }
}

TEST(ExtractUrbit, EveryEntryCountsAgainstTheUnpackedCap) {
  // 1 MiB in total. Three entries of 700 KiB make 2100 KiB and exceed it although each one fits,
  // while a single 300 KiB entry ahead of the small runtime passes.
  constexpr uint64_t kCap = 1 << 20;
  const std::string zeros(4 * kCap, '\0');  // compresses to a few KiB
  // The same archive cut short after its first kilobytes: a walk that read past the big entry
  // would meet the cut and fail in the reader's words.
  const std::string cut = make_tar({{"README", zeros}, {"urbit", kRuntime}}).substr(0, 2048);
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // empty: unpacked
  };
  const Case cases[] = {
      {"a huge entry before the runtime", make_tar({{"README", zeros}, {"urbit", kRuntime}}),
       "The runtime archive unpacks to more than 1 MiB"},
      {"entries that only add up", make_tar({{"a", zeros.substr(0, 700 << 10)}, {"b", zeros.substr(0, 700 << 10)},
                                             {"c", zeros.substr(0, 700 << 10)}, {"urbit", kRuntime}}),
       "The runtime archive unpacks to more than 1 MiB"},
      {"the runtime counts too", make_tar({{"a", zeros.substr(0, 1500 << 10)}, {"urbit", zeros.substr(0, 600 << 10)}}),
       "The runtime archive unpacks to more than 1 MiB"},
      {"refused before it is read", cut, "The runtime archive unpacks to more than 1 MiB"},
      {"small entries on the way", make_tar({{"a", zeros.substr(0, 300 << 10)}, {"urbit", kRuntime}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = extract_urbit(c.archive, dir.path(), kCap);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_text(dir.sub("urbit")), kRuntime);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(dir.sub("urbit")));
    }
  }
}

TEST(ExtractUrbit, ReplacesARunningRuntime) {
  TempDir dir;
  std::string urbit = dir.sub("urbit");
  test::write_text(urbit, "#!/bin/sh\nread x\n");
  ::chmod(urbit.c_str(), 0700);
  SpawnOptions opts;
  // The script waits in "read x" for as long as this pipe stays open, which keeps the process
  // alive during the replacement.
  opts.in = Stdio::Pipe;
  auto running = spawn({urbit}, opts);
  ASSERT_TRUE(running.ok()) << running.error();
  auto r = extract_urbit(make_tar({{"urbit", "new"}}), dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(urbit), "new");
  // An empty optional from try_wait() means the process has not exited yet.
  EXPECT_FALSE(running->try_wait().value().has_value()) << "the old runtime runs on";
  (void)running->kill();
  (void)running->wait();
}

TEST(ExtractUrbit, RemovesWhatKilledDownloadsLeftThere) {
  TempDir dir;
  const std::string dead = std::to_string(test::gone_pid());
  const std::string self = std::to_string(::getpid());
  test::write_text(dir.sub(".urbit-download-" + dead + "-0"), "a runtime half unpacked");
  // Each name fails one condition for removal: the first carries this process's own id, the second
  // that of process 1, which is always running, the third has no process id, and the fourth lacks
  // the leading dot.
  const std::vector<std::string> kept = {".urbit-download-" + self + "-7", ".urbit-download-1-0",
                                         ".urbit-download-Ab12Cd", "urbit-download-" + dead + "-0"};
  for (const auto& n : kept) test::write_text(dir.sub(n), "x");
  auto r = extract_urbit(make_tar({{"urbit", "new"}}), dir.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(dir.sub("urbit")), "new");
  EXPECT_FALSE(fs::exists(dir.sub(".urbit-download-" + dead + "-0")));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.sub(n))) << n;
}

}  // namespace
}  // namespace hollin
