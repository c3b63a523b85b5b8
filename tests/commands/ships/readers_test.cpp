/*
 * Checks how the output lines of a ship's process turn into parsed values, events, record changes
 * and requests for channel threads. Parser tests pass single lines to the parsers. Reader tests
 * push bytes through a pipe into run_stdout_reader() or run_stderr_reader(), which return once the
 * write end is closed and the input is used up. Each Ship registers one record and claims a run
 * number for it, and a reader holding an outdated number must leave the record alone. Requests for
 * channel threads collect in one shared recorder, emptied with take_channel_calls(). The last test
 * covers the opposite direction, queued lines written to a process's input.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "commands/channels/channel_threads.h"
#include "commands/ships/readers.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace hollin {
namespace {

// These tests look at which channel threads are asked for; none is started.
HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using namespace commands;
using nlohmann::json;
using test::RecordingApp;
using test::TempDir;

// ---- parsers ----

TEST(ReaderParsers, Version) {
  // The version is the run of numeric characters, dots, hyphens and hex letters after the first
  // "urbit " and any further spaces. So "beta" gives "be", cut at the "t", while "version" gives
  // nothing because "v" does not qualify. Numeric characters outside ASCII count too, and a tab
  // does not stand in for the space.
  const std::pair<const char*, const char*> cases[] = {
      {"urbit 3.1", "3.1"},
      {"urbit   3.1-ab12 (x)", "3.1-ab12"},
      {"urbit beta", "be"},
      {"urbit \xC2\xB2", "\xC2\xB2"},           // superscript two (No)
      {"urbit \xC2\xBD and", "\xC2\xBD"},       // one half (No)
      {"urbit \xE2\x85\xA2x", "\xE2\x85\xA2"},  // roman numeral three (Nl)
      {"urbit \xD9\xA3.1", "\xD9\xA3.1"},       // arabic-indic three (Nd)
      {"urbit booting", "b"},
      {"urbit version 3.1", ""},
      {"urbit running", ""},
      {"vere 3.1", ""},
      {"urbit ", ""},
      {"x urbit 2.0 urbit 3.0", "2.0"},
      {"urbit\t3.1", ""},
  };
  for (auto [line, want] : cases) EXPECT_EQ(parse_version(line), want) << line;
}

TEST(ReaderParsers, Port) {
  // Reads the digits right after the first "localhost:" and stops at the first other character.
  // Leading zeros are accepted and values above 65535 give nothing. If the first occurrence has no
  // digits, later ones are not tried.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"loopback live on http://localhost:12321", 12321},
      {"http://localhost:8080/", 8080},
      {"localhost:080", 80},
      {"localhost:0", 0},
      {"localhost:65535", 65535},
      {"localhost:65536", std::nullopt},
      {"localhost:99999999999999999999", std::nullopt},
      {"localhost:", std::nullopt},
      {"no port here", std::nullopt},
      {"localhost:1 and localhost:2", 1},
      {"localhost:localhost:5", std::nullopt},
      {"localhost:x5", std::nullopt},
  };
  for (auto [line, want] : cases) EXPECT_EQ(parse_port(line), want) << line;
}

TEST(ReaderParsers, ConnEndpoint) {
  // Takes the rest of the line after the marker, wherever the marker stands, and trims it. Inner
  // spaces stay, as in "12 34", and a blank rest counts as no endpoint.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"conn: listening on  /p/.urb/conn.sock ", "/p/.urb/conn.sock"},
      {"conn: listening on /p/.urb/conn.sock", "/p/.urb/conn.sock"},
      {"conn: listening on", std::nullopt},
      {"conn: listening on    ", std::nullopt},
      {"xx conn: listening on 12 34", "12 34"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(parse_conn_port(line), want) << line;
}

TEST(ReaderParsers, MdnsName) {
  // The trimmed line must begin with "mdns:" and end with the fixed phrase. Leading tildes are
  // reduced to exactly one, or one is added. A missing name is rejected but a bare "~" is
  // accepted, and an extra space before the name is kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"mdns: sampel-palnet registered on all interfaces", "~sampel-palnet"},
      {"  mdns: ~~zod registered on all interfaces \t", "~zod"},
      {"mdns: ~ registered on all interfaces", "~"},
      {"mdns:  registered on all interfaces", std::nullopt},
      {"mdns: zod registered on all interfaces now", std::nullopt},
      {"xmdns: zod registered on all interfaces", std::nullopt},
      {"mdns:  zod registered on all interfaces", "~ zod"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(parse_mdns_azimuth_name(line), want) << line;
}

// ---- threads ----

Fd pipe_with(const std::string& bytes) {
  // All bytes are written before anyone reads, so they must fit in the pipe's buffer or
  // write_all() would block; larger inputs need a writer thread. The write end is closed here so
  // that the reader meets the end of input.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_TRUE(write_all(p[1], bytes).ok());
  ::close(p[1]);
  return Fd(p[0]);
}

// What the channel-thread seam was asked since the last call.
std::vector<std::string> take_channel_calls() {
  auto& r = channel_threads_recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // Moves the list out and leaves an empty one behind under a single lock, so no call is lost or
  // returned twice.
  return std::exchange(r.calls, {});
}

// state, app and pier are initialised from the members above them, so their order has to stay. The
// record starts out as a booting ship with a process id and an access code, letting tests tell
// which fields the end of a run clears.
struct Ship {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(state);
  std::string pier = dir.sub("zod");
  uint64_t run = 0;

  Ship() {
    ShipInfo s;
    s.name = "zod";
    s.pierPath = pier;
    s.status = "booting";
    s.pid = 4242;
    s.accessCode = "lidlut-tabwed";
    auto ships = state->ships.lock();
    ships->push_back(s);
    // The run number must be claimed before a reader starts, since readers use it to tell whether
    // the record is still theirs. The lock taken above is still held at this point.
    run = claim_run(pier);
    // Drops calls left by earlier tests, because the recorder is shared between them.
    take_channel_calls();
  }
  // Returns a copy, and needs the record to exist: the lookup result is dereferenced unchecked, so
  // it cannot be used after the list was cleared.
  ShipInfo rec() { return *state->find_ship(pier); }
  // Runs the reader on the calling thread until the input ends, so the record seen afterwards is
  // that of a stopped ship. Tests of the running state use a thread and an open pipe instead.
  void stdout_lines(const std::string& bytes, SizeRefresh r = SizeRefresh::No) {
    run_stdout_reader(app, pier, run, pipe_with(bytes), r);
  }
  // "name payload" of every event.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  // The JSON library sorts object keys, so "line" comes before "pier_path" as in the real payload.
  std::string log(const std::string& line) { return "ship-log " + json{{"line", line}, {"pier_path", pier}}.dump(); }
};

TEST(StdoutReader, BootSequenceEventsAndRecord) {
  Ship s;
  s.stdout_lines(
      "urbit 3.1\n"
      "conn: listening on  /p/.urb/conn.sock \n"
      "loopback live on http://localhost:12321\n"
      "mdns: sampel-palnet registered on all interfaces\n"
      "\n"
      "web interface live on http://localhost:8081\r\n"
      "bad \xff byte\n"
      "pier (25): live\n"
      "no final newline");
  std::string p = s.pier;
  // Each raw line is logged before anything derived from it. The carriage return is dropped, the
  // invalid byte becomes the replacement character U+FFFD, the blank line is still logged, and the
  // last line counts although it has no newline.
  std::vector<std::string> want = {
      s.log("urbit 3.1"),
      s.log("conn: listening on  /p/.urb/conn.sock "),
      s.log("[hollin] Connection endpoint: /p/.urb/conn.sock"),
      s.log("loopback live on http://localhost:12321"),
      s.log("mdns: sampel-palnet registered on all interfaces"),
      s.log("[hollin] Azimuth name ~sampel-palnet"),
      "ship-azimuth-name {\"azimuth_name\":\"~sampel-palnet\",\"pier_path\":\"" + p + "\"}",
      s.log(""),
      s.log("web interface live on http://localhost:8081"),
      s.log("[hollin] Ship URL http://localhost:8081"),
      "ship-ready {\"pier_path\":\"" + p + "\",\"port\":8081,\"url\":\"http://localhost:8081\"}",
      s.log("bad \xEF\xBF\xBD byte"),
      s.log("pier (25): live"),
      s.log("no final newline"),
      "ship-exited {\"pier_path\":\"" + p + "\"}",
  };
  EXPECT_EQ(s.events(), want);
  // The web line asks for the version thread and the "live" line for the code and name threads.
  // The latter two get the loopback port 12321, not the web port 8081 that goes into the URL.
  EXPECT_EQ(take_channel_calls(),
            (std::vector<std::string>{"version " + p, "code " + p + " 12321", "name " + p + " 12321"}));
  // The end of input clears what belonged to the process, namely its id, URL and ports. The
  // version, name and access code are kept for the stopped ship.
  ShipInfo r = s.rec();
  EXPECT_EQ(r.status, "stopped");
  EXPECT_EQ(r.pid, std::nullopt);
  EXPECT_EQ(r.url, "");
  EXPECT_EQ(r.loopbackPort, std::nullopt);
  EXPECT_EQ(r.connPort, std::nullopt);
  EXPECT_EQ(r.runtimeVersion, "3.1");
  EXPECT_EQ(r.azimuthName, "~sampel-palnet");
  EXPECT_EQ(r.accessCode, "lidlut-tabwed");
  auto saved = registry_from_text(test::read_text(s.state->registry_path()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at(0), r);
}

TEST(StdoutReader, RecordWhileRunning) {
  // The record between the recognised lines and the end, seen through a reader that stays open.
  Ship s;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The lambda captures s and p by reference, so the thread must be joined before they go out of
  // scope.
  std::thread reader([&] { run_stdout_reader(s.app, s.pier, s.run, Fd(p[0]), SizeRefresh::No); });
  ASSERT_TRUE(write_all(p[1],
                        "urbit 3.1\nconn: listening on /s\nloopback live on localhost:5000\n"
                        "web interface live on http://localhost:8081\n")
                  .ok());
  // Lines are handled in order, so once the web line has produced this event, the version,
  // endpoint and loopback lines before it have been applied. The write end is still open, which
  // keeps the reader from clearing these fields.
  ASSERT_TRUE(s.app->wait_for_event("ship-ready"));
  ShipInfo r = s.rec();
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.url, "http://localhost:8081");
  EXPECT_EQ(r.loopbackPort, 5000);
  EXPECT_EQ(r.connPort, "/s");
  EXPECT_EQ(r.pid, 4242u);
  ::close(p[1]);
  // Has to follow the close above: until the write end is closed the reader waits for more input,
  // and the join would never return.
  reader.join();
}

TEST(StdoutReader, LineRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string version;
    std::optional<std::string> conn;
    std::vector<std::string> channel_calls;  // with P for the pier
    std::vector<std::string> hollin_lines;   // the "[hollin] " log lines
    int ready = 0;
  };
  // "urbit 3.1" is 9 bytes, so 91 spaces make exactly 100, the first length at which a line is no
  // longer searched for a version.
  const std::string hundred = "urbit 3.1" + std::string(91, ' ');
  // Two web lines announce readiness and ask for the version twice, but repeated "live" lines ask
  // for the code and name only once. A web line without a port falls back to 8080, and an unknown
  // loopback port to 12321 with a warning. One line can match two rules: with "localhost:7", port
  // 7 becomes both the loopback port and the ship's URL.
  const Case cases[] = {
      {"first version wins", "urbit 3.1\nurbit 4.0\n", "3.1", {}, {}, {}},
      {"100 bytes is too long", hundred + "\nurbit 2.0\n", "2.0", {}, {}, {}},
      {"99 bytes is fine", hundred.substr(0, 99) + "\n", "3.1", {}, {}, {}},
      {"no version characters", "urbit version 3.1\nurbit running\nurbit 5\n", "5", {}, {}, {}},
      {"hex letter is a version", "urbit booting\nurbit 3.1\n", "b", {}, {}, {}},
      {"bare conn line", "conn: listening on\nconn: listening on /x\n", "", "/x", {},
       {"[hollin] Connection endpoint: /x"}},
      {"web without port", "web interface live on\n", "", {}, {"version P"}, {"[hollin] Ship URL http://localhost:8080"}, 1},
      {"two web lines, two live lines",
       "web interface live on localhost:1\nweb interface live on localhost:2\npier (1): live\npier (1): live\n", "", {},
       {"version P", "version P", "code P 12321", "name P 12321"},
       {"[hollin] Ship URL http://localhost:1", "[hollin] Ship URL http://localhost:2",
        "[hollin] Warning: loopback port unknown, falling back to 12321"},
       2},
      {"unreadable loopback forgets the port",
       "loopback live on localhost:4000\nloopback live on localhost:\npier (x): live\n", "", {},
       {"code P 12321", "name P 12321"}, {"[hollin] Warning: loopback port unknown, falling back to 12321"}},
      {"loopback and web on one line", "loopback live on localhost:7 web interface live on\npier (z): live\n", "", {},
       {"version P", "code P 7", "name P 7"}, {"[hollin] Ship URL http://localhost:7"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ship s;
    s.stdout_lines(c.input);
    EXPECT_EQ(s.rec().runtimeVersion, c.version);
    std::vector<std::string> want_calls;
    // Replaces the first capital P, the placeholder, with this ship's pier path, which differs
    // from case to case.
    for (auto call : c.channel_calls) want_calls.push_back(call.replace(call.find('P'), 1, s.pier));
    EXPECT_EQ(take_channel_calls(), want_calls);
    std::vector<std::string> hollin;
    for (auto& l : s.app->log_lines())
      if (l.rfind("[hollin] ", 0) == 0) hollin.push_back(l);
    EXPECT_EQ(hollin, c.hollin_lines);
    EXPECT_EQ(static_cast<int>(s.app->events_named("ship-ready").size()), c.ready);
  }
}

TEST(StdoutReader, LoopbackPortStaysInRecordAfterUnreadableLine) {
  Ship s;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread reader([&] { run_stdout_reader(s.app, s.pier, s.run, Fd(p[0]), SizeRefresh::No); });
  ASSERT_TRUE(write_all(p[1], "loopback live on localhost:4000\nloopback live on nothing\nweb interface live on\n").ok());
  ASSERT_TRUE(s.app->wait_for_event("ship-ready"));
  // An unreadable line makes the reader forget its own copy of the port, as a case in LineRules
  // shows, but the value already in the record is not erased.
  EXPECT_EQ(s.rec().loopbackPort, 4000);
  ::close(p[1]);
  reader.join();
}

TEST(StdoutReader, RemovedRecordStillEndsWithExited) {
  Ship s;
  s.state->ships.lock()->clear();
  s.stdout_lines("web interface live on localhost:3\n", SizeRefresh::Yes);
  auto names = std::vector<std::string>();
  for (auto& e : s.app->events()) names.push_back(e.name);
  // The two log events are the raw line and the derived URL line. No size event appears despite
  // SizeRefresh::Yes, because there is no record left to update.
  EXPECT_EQ(names, (std::vector<std::string>{"ship-log", "ship-log", "ship-ready", "ship-exited"}));
  EXPECT_EQ(test::read_text(s.state->registry_path()), "[]");
  take_channel_calls();
}

TEST(StdoutReader, CometReaderRefreshesSizeAfterWebAndAtEnd) {
  Ship s;
  test::write_text(s.pier + "/.urb/f", "12345");
  s.stdout_lines("web interface live on localhost:3\n", SizeRefresh::Yes);
  std::vector<std::string> names;
  for (auto& e : s.app->events()) names.push_back(e.name);
  // The first size refresh falls between the raw web line and its URL line, the second just before
  // the ship is reported as exited.
  EXPECT_EQ(names, (std::vector<std::string>{"ship-log", "ship-size-updated", "ship-log", "ship-ready",
                                             "ship-size-updated", "ship-exited"}));
  EXPECT_EQ(s.rec().pierSizeBytes, 5u);
  take_channel_calls();
}

TEST(StdoutReader, OldRunNeverTouchesNewerRun) {
  Ship s;
  uint64_t old_run = s.run;
  // Claiming again makes the earlier number outdated, as if the ship had been restarted while its
  // old reader was still draining.
  uint64_t new_run = claim_run(s.pier);
  {
    auto ships = s.state->ships.lock();
    ships->at(0).pid = 777;
    ships->at(0).status = "running";
    ships->at(0).url = "http://localhost:9";
  }
  // For the current run this input would set a version and a port, and its end would mark the ship
  // stopped and clear the id and URL. None of that may reach the record now.
  run_stdout_reader(s.app, s.pier, old_run, pipe_with("urbit 9.9\nloopback live on localhost:1\n"), SizeRefresh::No);
  ShipInfo r = s.rec();
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.pid, 777u);
  EXPECT_EQ(r.url, "http://localhost:9");
  EXPECT_EQ(r.runtimeVersion, "");
  EXPECT_EQ(r.loopbackPort, std::nullopt);
  // An empty input is enough here: with the current number, the end of input alone marks the ship
  // stopped.
  run_stdout_reader(s.app, s.pier, new_run, pipe_with(""), SizeRefresh::No);
  EXPECT_EQ(s.rec().status, "stopped");
}

TEST(StdoutReader, LiveOrEndHookRunsOnce) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"loopback live on localhost:5\npier (1): live\npier (1): live\nlater\n", {"hook at pier (1): live"}},
      {"never live\n", {"hook at never live"}},
      {"", {"hook at "}},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    Ship s;
    std::vector<std::string> calls;
    run_stdout_reader(s.app, s.pier, s.run, pipe_with(input), SizeRefresh::No, [&] {
      auto lines = s.app->log_lines();
      // Records the newest log line at the time of the call, which shows when the hook ran: after
      // the "live" line was logged and before "later", or at the end of input if the ship never
      // went live.
      calls.push_back("hook at " + (lines.empty() ? std::string() : lines.back()));
    });
    EXPECT_EQ(calls, want);
    take_channel_calls();
  }
}

TEST(StderrReader, PrefixesAndVersionRules) {
  Ship s;
  s.state->ships.lock()->at(0).runtimeVersion = "2.0";
  std::string vere120 = "vere urbit 3.1 " + std::string(105, 'x');
  // The visible start is 15 bytes, so 105 more make 120: too long for the rule on "urbit" lines,
  // but still accepted by the one on "vere" lines.
  ASSERT_EQ(vere120.size(), 120u);
  run_stderr_reader(s.app, s.pier, s.run, pipe_with("\nboom\r\n" + vere120 + "\nurbit 3.5\nurbit 4.0\n\xfe"));
  EXPECT_EQ(s.app->log_lines(), (std::vector<std::string>{"[stderr] ", "[stderr] boom", "[stderr] " + vere120,
                                                          "[stderr] urbit 3.5", "[stderr] urbit 4.0",
                                                          "[stderr] \xEF\xBF\xBD"}));
  // The preset 2.0 survives the "vere" line, is replaced by 3.5, and then stays because a later
  // "urbit" line no longer counts.
  EXPECT_EQ(s.rec().runtimeVersion, "3.5") << "a long vere line does not replace a version; urbit lines do, once";

  Ship empty;
  run_stderr_reader(empty.app, empty.pier, empty.run, pipe_with(vere120 + "\nvere: urbit 7.0 " + std::string(140, 'y') + "\n"));
  // With no version recorded beforehand, the same "vere" line does supply one, and the later line
  // does not replace it.
  EXPECT_EQ(empty.rec().runtimeVersion, "3.1");
  EXPECT_FALSE(test::read_text(empty.state->registry_path()).empty());
}

// Every log line of a ship goes out in that ship's feed, so that the window may drop the lines
// the page would drop anyway while a flood waits; no other event is in a feed.
TEST(Readers, LogLinesGoInTheirShipsFeed) {
  Ship s;
  run_stderr_reader(s.app, s.pier, s.run, pipe_with("boom\n"));
  s.stdout_lines("conn: listening on /p/.urb/conn.sock\nweb interface live on http://localhost:8081\n");
  size_t lines = 0;
  for (const auto& e : s.app->events()) {
    EXPECT_EQ(e.feed, e.name == "ship-log" ? s.pier : "") << e.name << " " << e.payload;
    lines += e.name == "ship-log";
  }
  // One line from stderr, then two for each stdout line: the raw text and the "[hollin]" line
  // derived from it.
  EXPECT_EQ(lines, 5u);
}

TEST(Readers, AnEndlessLineReachesTheLogInParts) {
  const std::string flood(150000, 'x');
  for (const std::string prefix : {"", "[stderr] "}) {
    SCOPED_TRACE(prefix);
    Ship s;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The flood is larger than a pipe's usual 64 KiB buffer, so writing it on the reader's own
    // thread would block before reading began.
    std::thread writer([&] {
      (void)write_all(p[1], flood);
      ::close(p[1]);
    });
    if (prefix.empty()) run_stdout_reader(s.app, s.pier, s.run, Fd(p[0]), SizeRefresh::No);
    else run_stderr_reader(s.app, s.pier, s.run, Fd(p[0]));
    writer.join();
    // A line without a newline is cut every 65536 bytes: 150000 = 2 * 65536 + 18928. Each part
    // gets the prefix again.
    EXPECT_EQ(s.app->log_lines(), (std::vector<std::string>{prefix + std::string(65536, 'x'),
                                                            prefix + std::string(65536, 'x'),
                                                            prefix + std::string(18928, 'x')}));
  }
}

TEST(StdinFeeder, WritesLinesInOrderAndClosesWhenSendersGo) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [tx, rx] = make_channel<std::string>();
  // The feeder takes over both the receiver and the write end; the lambda is mutable so that it
  // can move them on.
  std::thread feeder([rx = std::move(rx), in = Fd(p[1])]() mutable { run_stdin_feeder(std::move(rx), std::move(in)); });
  ASSERT_TRUE(tx.send("a").ok());
  ASSERT_TRUE(tx.send("b").ok());
  { auto drop = std::move(tx); }
  // The block above destroys the only sender, which lets the feeder finish after the queued lines.
  // Joining before that would wait forever.
  feeder.join();
  // Reading to the end works only because the feeder has closed its end of the pipe. Both lines
  // fit in the buffer, so nothing had to read them earlier.
  auto got = read_all(p[0]);
  ::close(p[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "a\nb\n");
}

}  // namespace
}  // namespace hollin
