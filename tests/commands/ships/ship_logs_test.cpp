#include "commands/ships/ship_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/ships/readers.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using test::read_text;
using test::TempDir;

TEST(ShipLogs, FileNames) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string pier;
    std::string want;  // the whole name, or only the part before the hash when it ends in "-"
  };
  const std::vector<Case> cases = {
      {"/home/user/ships/sampel-palnet", "sampel-palnet-0cc2e7fde18e71e1.log.txt"},
      {"/home/user/ships/zod/", "ship-"},
      {"", "ship-"},
      {"C:\\ships\\my comet.old", "my_comet_old-"},
      {"/a/b\\my comet.old", "my_comet_old-"},
      {"zod", "zod-"},
      {"/s/\u00e9t\u00e9-Zod_9", "_t_-Zod_9-"},  // one "_" per character, whatever its bytes
      {"/s/" + sixty, std::string(48, 'a') + "-"},
  };
  for (const auto& c : cases) {
    std::string name = ship_log_file_name(c.pier);
    if (c.want.back() == '-') {
      EXPECT_EQ(name.substr(0, c.want.size()), c.want) << c.pier;
      EXPECT_EQ(name.size(), c.want.size() + 16 + 8) << name;
      EXPECT_EQ(name.substr(name.size() - 8), ".log.txt");
    } else {
      EXPECT_EQ(name, c.want);
    }
  }
  EXPECT_NE(ship_log_file_name("/s/zod"), ship_log_file_name("/s/zod/"));
}

struct Fixture {
  TempDir dir;
  ShipState state{dir.sub("data")};
  FakeClock clock{1'700'000'000};
  ScopedClock use{clock};
  std::string folder() { return dir.sub("data/ship-logs"); }
  std::string log_of(const std::string& pier) { return folder() + "/" + ship_log_file_name(pier); }
};

TEST(ShipLogs, AppendWritesTimedLinesPrivately) {
  Fixture f;
  const std::string pier = "/home/user/ships/sampel-palnet";
  ASSERT_TRUE(append_ship_log_line(f.state, pier, "boot ok\r\n").ok());
  f.clock.set_now(1'700'000'005);
  ASSERT_TRUE(append_ship_log_line(f.state, pier, "two\nlines\n\r\n\r").ok());
  f.clock.set_now(-5);
  ASSERT_TRUE(append_ship_log_line(f.state, pier, "early").ok());
  EXPECT_EQ(read_text(f.dir.sub("data/ship-logs/sampel-palnet-0cc2e7fde18e71e1.log.txt")),
            "[1700000000] boot ok\n[1700000005] two\nlines\n[0] early\n");
  EXPECT_EQ(fs::examine(f.folder())->st_mode & 07777, 0700u);
  EXPECT_EQ(fs::examine(f.log_of(pier))->st_mode & 07777, 0600u);
}

// Only the trailing line breaks go; everything inside a line, line breaks too, is in the file byte
// for byte.
TEST(ShipLogs, InteriorCharactersAreWrittenAsTheyAre) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ames: on", "ames: on"},
      {"one\rtwo", "one\rtwo"},
      {"one\ntwo", "one\ntwo"},
      {"a\r\nb\r\n", "a\r\nb"},
      {"\rcarriage first", "\rcarriage first"},
      {"\n\nleading", "\n\nleading"},
      {"a literal \\n and \\ stay", "a literal \\n and \\ stay"},
      {"  tabs\tand \u00e9 stay  ", "  tabs\tand \u00e9 stay  "},
  };
  std::string expected;
  for (const auto& [line, written] : cases) {
    ASSERT_TRUE(append_ship_log_line(f.state, "/s/zod", line).ok());
    expected += "[1700000000] " + written + "\n";
  }
  EXPECT_EQ(read_text(f.log_of("/s/zod")), expected);
}

TEST(ShipLogs, BlankLinesCreateNothing) {
  Fixture f;
  for (const char* line : {"", "\n", "\r\n\r\n", "\r"}) ASSERT_TRUE(append_ship_log_line(f.state, "/s/zod", line).ok());
  EXPECT_FALSE(fs::exists(f.folder()));
}

TEST(ShipLogs, AppendErrorIsTheOsText) {
  TempDir dir;
  test::write_text(dir.sub("file"), "");
  ShipState state(dir.sub("file/data"));
  auto r = append_ship_log_line(state, "/s/zod", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// Every ship-log event is also in the pier's file, in the order of the events, from any thread.
TEST(ShipLogs, EmittedLinesAreWrittenInEventOrder) {
  Fixture f;
  auto state = std::make_shared<ShipState>(f.dir.sub("data"));
  auto app = std::make_shared<test::RecordingApp>(state);
  const std::string pier = "/s/zod";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) emit_ship_log(*app, pier, "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  emit_ship_log(AppHandle(app), "/s/other", "[hollin] other ship");
  emit_ship_log(AppHandle(), pier, "no handle: nowhere");

  auto lines = app->log_lines();
  ASSERT_EQ(lines.size(), 1001u);
  std::string expected;
  for (size_t i = 0; i < 1000; ++i) expected += "[1700000000] " + lines[i] + "\n";
  EXPECT_EQ(read_text(f.log_of(pier)), expected);
  EXPECT_EQ(read_text(f.log_of("/s/other")), "[1700000000] [hollin] other ship\n");
  EXPECT_EQ(app->events_named("ship-log")[1000].payload, R"({"line":"[hollin] other ship","pier_path":"/s/other"})");
}

// A message of the program's own that carries an error text of several lines is one event line.
TEST(ShipLogs, EveryEmittedLineIsOneLine) {
  Fixture f;
  auto app = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(f.dir.sub("data")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[hollin] Shutdown using click failed: click failed: click: no runtime at /s/zod/.run\n; falling back to PID kill",
       "[hollin] Shutdown using click failed: click failed: click: no runtime at /s/zod/.run; falling back to PID kill"},
      {"[hollin] failed: first\r\nsecond  \n\n  third\n", "[hollin] failed: first second third"},
      {"\n[hollin] a leading break", "[hollin] a leading break"},
      {"  kept  \tas it is  ", "  kept  \tas it is  "},
  };
  std::string expected;
  for (const auto& [sent, shown] : cases) {
    emit_ship_log(*app, "/s/zod", sent);
    expected += "[1700000000] " + shown + "\n";
  }
  std::vector<std::string> shown;
  for (const auto& c : cases) shown.push_back(c.second);
  EXPECT_EQ(app->log_lines(), shown);
  EXPECT_EQ(read_text(f.log_of("/s/zod")), expected);
}

// A log folder that cannot be written still lets the line reach the page; the failure is told once.
TEST(ShipLogs, EmitWithoutAWritableFolderStillSends) {
  TempDir dir;
  test::write_text(dir.sub("file"), "");
  auto app = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(dir.sub("file/data")));
  test::StderrCapture err;
  emit_ship_log(*app, "/s/zod", "one");
  emit_ship_log(*app, "/s/zod", "two");
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_LE(err.lines().size(), 1u);
}

// ---- the file of a running ship ----

// How many descriptors of this process are open on `file` (also after it has been deleted).
int descriptors_on(const std::string& file) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    n += t == file || t == file + " (deleted)";
  }
  ::closedir(d);
  return n;
}

struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read = Fd(p[0]);
    write = Fd(p[1]);
  }
};

// A ship's stdout and stderr readers over pipes the test writes.
struct Running {
  Running(const AppHandle& app, const std::string& pier) {
    uint64_t run = claim_run(pier);
    out_reader = std::thread([app, pier, run, fd = std::move(out.read)]() mutable {
      run_stdout_reader(app, pier, run, std::move(fd), SizeRefresh::No);
    });
    err_reader = std::thread([app, pier, run, fd = std::move(err.read)]() mutable {
      run_stderr_reader(app, pier, run, std::move(fd));
    });
  }
  void exit() {
    out.write.reset();
    err.write.reset();
    out_reader.join();
    err_reader.join();
  }
  Pipe out, err;
  std::thread out_reader, err_reader;
};

// No log file stays open while ships run: the lines of both readers of each ship are in its file,
// in event order, and no descriptor is left on any of them, neither while the ships run nor after.
TEST(ShipLogs, RunningShipsKeepNoFileOpen) {
  Fixture f;
  auto state = std::make_shared<ShipState>(f.dir.sub("data"));
  auto app = std::make_shared<test::RecordingApp>(state);
  constexpr int kShips = 40;
  std::vector<std::string> piers;
  std::vector<std::unique_ptr<Running>> ships;
  for (int i = 0; i < kShips; ++i) {
    piers.push_back(f.dir.sub("piers/ship" + std::to_string(i)));
    ships.push_back(std::make_unique<Running>(app, piers.back()));
  }
  for (int i = 0; i < kShips; ++i) {
    ASSERT_TRUE(write_all(ships[i]->out.write.get(), "out one\nout two\n").ok());
    ASSERT_TRUE(write_all(ships[i]->err.write.get(), "err one\n").ok());
  }
  ASSERT_TRUE(test::wait_until([&] { return app->log_lines().size() == 3u * kShips; }));
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& p : piers) {
      std::string text = read_text(f.log_of(p));
      if (std::count(text.begin(), text.end(), '\n') != 3) return false;
    }
    return true;
  }));
  for (const auto& p : piers) EXPECT_EQ(descriptors_on(f.log_of(p)), 0) << p;

  for (auto& s : ships) s->exit();
  for (const auto& p : piers) {
    EXPECT_EQ(descriptors_on(f.log_of(p)), 0) << p;
    std::string expected;
    for (const auto& e : app->events_named("ship-log")) {
      auto j = nlohmann::json::parse(e.payload);
      if (j["pier_path"] == p) expected += "[1700000000] " + j["line"].get<std::string>() + "\n";
    }
    EXPECT_EQ(read_text(f.log_of(p)), expected);
  }
}

// A running ship's file that is pruned after 14 days without a line, deleted by hand or moved away
// gets no further lines: the ship's next lines start a new file under the file's name.
TEST(ShipLogs, AFileDeletedOrMovedWhileItsShipRunsGivesWayToANewOne) {
  Fixture f;
  auto state = std::make_shared<ShipState>(f.dir.sub("data"));
  auto app = std::make_shared<test::RecordingApp>(state);
  const std::string pier = f.dir.sub("zod");
  const std::string file = f.log_of(pier);
  Running ship(app, pier);
  auto says = [&](const std::string& line) {
    EXPECT_TRUE(write_all(ship.out.write.get(), line + "\n").ok());
    EXPECT_TRUE(test::wait_until([&] { return read_text(file).find("] " + line + "\n") != std::string::npos; }));
  };

  says("first");
  struct timespec old[2] = {{1'700'000'000 - 1'209'601, 0}, {1'700'000'000 - 1'209'601, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  ASSERT_TRUE(prune_ship_log_files(f.dir.sub("data")).ok());
  EXPECT_FALSE(fs::exists(file));
  says("second");
  EXPECT_EQ(read_text(file), "[1700000000] second\n");

  ASSERT_EQ(::unlink(file.c_str()), 0);
  says("third");
  EXPECT_EQ(read_text(file), "[1700000000] third\n");

  ASSERT_TRUE(fs::remove_all(f.folder()).ok());
  says("fourth");
  EXPECT_EQ(read_text(file), "[1700000000] fourth\n");

  const std::string moved = f.dir.sub("kept.log.txt");
  ASSERT_EQ(::rename(file.c_str(), moved.c_str()), 0);
  says("fifth");
  EXPECT_EQ(read_text(file), "[1700000000] fifth\n");
  EXPECT_EQ(read_text(moved), "[1700000000] fourth\n");
  EXPECT_EQ(descriptors_on(file), 0);
  EXPECT_EQ(descriptors_on(moved), 0);
  ship.exit();
}

// Only a regular file is written. A link in the file's place is not followed, a FIFO there is
// neither waited on nor written: the ship's lines still reach the page, and the command says why.
TEST(ShipLogs, WhatIsNotARegularFileGetsNoLine) {
  struct Case {
    const char* name;
    bool link;           // a symbolic link to `aside`, else a FIFO
    bool aside_exists;   // the link's target is a file of the user's
    bool fifo_reader;    // a FIFO is open for reading meanwhile
  };
  const Case cases[] = {
      {"a link to a file", true, true, false},
      {"a link to nothing", true, false, false},
      {"a FIFO without a reader", false, false, false},
      {"a FIFO with a reader", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto state = std::make_shared<ShipState>(f.dir.sub("data"));
    auto app = std::make_shared<test::RecordingApp>(state);
    const std::string pier = f.dir.sub("zod");
    const std::string file = f.log_of(pier);
    const std::string aside = f.dir.sub("mine.txt");
    ASSERT_TRUE(fs::create_dir_all(f.folder(), 0700).ok());
    if (c.aside_exists) test::write_text(aside, "mine\n");
    if (c.link) ASSERT_EQ(::symlink(aside.c_str(), file.c_str()), 0);
    else ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    Fd reader;
    if (c.fifo_reader) reader = Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

    Running ship(app, pier);
    for (const std::string line : {"one", "two", "three"}) {
      EXPECT_TRUE(write_all(ship.out.write.get(), line + "\n").ok());
      EXPECT_TRUE(test::wait_until([&] {
        auto lines = app->log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      })) << "the output thread is held";
    }
    // A reader now lets an open that waits on the FIFO go on, so the ship can end either way.
    if (!c.link && !reader.valid()) reader = Fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto r = append_ship_log_line(*state, pier, "by hand");
    EXPECT_EQ(r.ok() ? "written" : r.error(), "the log file " + file + " is not a regular file");
    ship.exit();

    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
    if (c.aside_exists) EXPECT_EQ(read_text(aside), "mine\n");
    else EXPECT_FALSE(fs::exists(aside));
    if (!c.link) {
      char buf[64];
      EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << "a line went into the FIFO";
    }
  }
}

// No link on the way from the data folder leads a line elsewhere: a link in the log folder's place
// is not followed, and a log file with a second hard link gets no line. The ship's lines still
// reach the page, and the command says why.
TEST(ShipLogs, NoLinkOnTheWayCarriesALineElsewhere) {
  struct Case {
    const char* name;
    // Puts something in the way; gives the refusal, given the fixture and the pier's log file.
    std::function<std::string(Fixture&, const std::string& file)> setup;
  };
  const Case cases[] = {
      {"the log folder a link to a folder",
       [](Fixture& f, const std::string&) {
         EXPECT_TRUE(fs::create_dir_all(f.dir.sub("elsewhere")).ok());
         EXPECT_EQ(::symlink(f.dir.sub("elsewhere").c_str(), f.folder().c_str()), 0);
         return "the log folder " + f.folder() + " is not a folder";
       }},
      {"the log folder a link to a folder that holds the log file",
       [](Fixture& f, const std::string& file) {
         EXPECT_TRUE(fs::create_dir_all(f.dir.sub("elsewhere")).ok());
         test::write_text(f.dir.sub("elsewhere/") + file.substr(file.rfind('/') + 1), "mine\n");
         EXPECT_EQ(::symlink(f.dir.sub("elsewhere").c_str(), f.folder().c_str()), 0);
         return "the log folder " + f.folder() + " is not a folder";
       }},
      {"the log folder a link to nothing",
       [](Fixture& f, const std::string&) {
         EXPECT_EQ(::symlink(f.dir.sub("elsewhere").c_str(), f.folder().c_str()), 0);
         return "the log folder " + f.folder() + " is not a folder";
       }},
      {"the log file hard-linked to a file elsewhere",
       [](Fixture& f, const std::string& file) {
         EXPECT_TRUE(fs::create_dir_all(f.folder(), 0700).ok());
         EXPECT_TRUE(fs::create_dir_all(f.dir.sub("elsewhere")).ok());
         test::write_text(f.dir.sub("elsewhere/mine.txt"), "mine\n");
         EXPECT_EQ(::link(f.dir.sub("elsewhere/mine.txt").c_str(), file.c_str()), 0);
         return "the log file " + file + " has more than one hard link";
       }},
  };
  // What lies under "elsewhere", name by name, with each file's text.
  auto elsewhere = [](Fixture& f) {
    std::vector<std::string> seen;
    if (DIR* d = ::opendir(f.dir.sub("elsewhere").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string n = e->d_name; n != "." && n != "..")
          seen.push_back(n + ": " + read_text(f.dir.sub("elsewhere/" + n)));
      ::closedir(d);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto state = std::make_shared<ShipState>(f.dir.sub("data"));
    auto app = std::make_shared<test::RecordingApp>(state);
    ASSERT_TRUE(fs::create_dir_all(f.dir.sub("data")).ok());
    const std::string pier = f.dir.sub("zod");
    const std::string file = f.log_of(pier);
    const std::string refused = c.setup(f, file);
    const std::vector<std::string> before = elsewhere(f);

    Running ship(app, pier);
    for (const std::string line : {"one", "two"}) {
      EXPECT_TRUE(write_all(ship.out.write.get(), line + "\n").ok());
      EXPECT_TRUE(test::wait_until([&] {
        auto lines = app->log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      }));
    }
    emit_ship_log(*app, pier, "three");
    auto r = append_ship_log_line(*state, pier, "by hand");
    EXPECT_EQ(r.ok() ? "written" : r.error(), refused);
    ship.exit();

    EXPECT_EQ(elsewhere(f), before) << "a line went elsewhere";
    EXPECT_FALSE(fs::exists(f.dir.sub("elsewhere/ship-logs")));
  }
}

// A link in the log folder's place is no log folder: the pruning deletes nothing where it leads.
TEST(ShipLogs, PruneFollowsNoLinkInTheFolderPlace) {
  Fixture f;
  const std::string old_file = f.dir.sub("elsewhere/old.txt");
  test::write_text(old_file, "kept");
  struct timespec old[2] = {{1'700'000'000 - 5'000'000, 0}, {1'700'000'000 - 5'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), old, 0), 0);
  ASSERT_TRUE(fs::create_dir_all(f.dir.sub("data")).ok());
  ASSERT_EQ(::symlink(f.dir.sub("elsewhere").c_str(), f.folder().c_str()), 0);
  auto r = prune_ship_log_files(f.dir.sub("data"));
  EXPECT_EQ(r.ok() ? "pruned" : r.error(), "the log folder " + f.folder() + " is not a folder");
  EXPECT_EQ(read_text(old_file), "kept");
}

// The first refused line is told on standard error; that is once a run, so in a run of its own.
TEST(ShipLogsDeathTest, ARefusedLineIsToldOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  ASSERT_TRUE(fs::create_dir_all(f.folder(), 0700).ok());
  ASSERT_EQ(::symlink(f.dir.sub("mine.txt").c_str(), f.log_of("/s/zod").c_str()), 0);
  auto app = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(f.dir.sub("data")));
  EXPECT_EXIT(
      {
        emit_ship_log(*app, "/s/zod", "one");
        std::_Exit(app->log_lines().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[hollin\\] Failed to write the ship log of /s/zod: the log file .*/ship-logs/zod-[0-9a-f]+\\.log\\.txt "
      "is not a regular file");
}

// Lines held for one write, lines of other holders and single lines of the same file all land in
// the order of their events.
TEST(ShipLogs, HeldLinesKeepEventOrderWithOtherWriters) {
  Fixture f;
  auto state = std::make_shared<ShipState>(f.dir.sub("data"));
  auto app = std::make_shared<test::RecordingApp>(state);
  const std::string pier = "/s/zod";
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      std::optional<ShipLog> log;
      if (t < 2) log.emplace(app, pier);
      for (int i = 0; i < 300; ++i) {
        std::string line = "t" + std::to_string(t) + " line " + std::to_string(i);
        if (log)
          log->emit(line);
        else
          emit_ship_log(*app, pier, line);
        if (log && i % (7 + t) == 0) log->flush();
      }
    });
  for (auto& t : threads) t.join();

  auto lines = app->log_lines();
  ASSERT_EQ(lines.size(), 900u);
  std::string expected;
  for (const auto& l : lines) expected += "[1700000000] " + l + "\n";
  EXPECT_EQ(read_text(f.log_of(pier)), expected);
  EXPECT_EQ(descriptors_on(f.log_of(pier)), 0);
}

// A reader's lines wait while its child's pipe holds more, and are all written before the
// reader waits on a quiet pipe.
TEST(ShipLogs, AReaderWritesWhatWaitsBeforeItsPipeGoesQuiet) {
  Fixture f;
  auto app = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(f.dir.sub("data")));
  const std::string pier = "/s/zod";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd write_end(p[1]);
  LineReader reader{Fd(p[0])};
  ShipLog log(app, pier);
  for (const char* want : {"a", "b"}) {
    ASSERT_TRUE(write_all(write_end.get(), std::string(want) + "\n").ok());
    auto line = log.next_line(reader);
    ASSERT_EQ(line, want);
    log.emit(*line);
  }
  EXPECT_FALSE(fs::exists(f.log_of(pier))) << "nothing written while the pipe still held lines";
  std::thread quiet([&] { EXPECT_EQ(log.next_line(reader), "c"); });
  const std::string both = "[1700000000] a\n[1700000000] b\n";
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(f.log_of(pier)) && read_text(f.log_of(pier)) == both; }));
  ASSERT_TRUE(write_all(write_end.get(), "c\n").ok());
  quiet.join();
  EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"a", "b"}));
}

// At the program's end every line a reader holds for its file is written, and a line sent after
// that does not wait.
TEST(ShipLogs, TheEndWritesWhatEveryReaderHolds) {
  Fixture f;
  auto app = std::make_shared<test::RecordingApp>(std::make_shared<ShipState>(f.dir.sub("data")));
  std::vector<std::unique_ptr<ShipLog>> readers;
  for (const char* pier : {"/s/zod", "/s/nec"}) {
    readers.push_back(std::make_unique<ShipLog>(app, pier));
    for (int i = 0; i < 100; ++i) readers.back()->emit(std::string(pier) + " line " + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(f.log_of("/s/zod"))) << "the lines still wait";
  write_waiting_ship_logs();
  for (const char* pier : {"/s/zod", "/s/nec"}) {
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "[1700000000] " + std::string(pier) + " line " + std::to_string(i) + "\n";
    EXPECT_EQ(read_text(f.log_of(pier)), expected) << pier;
  }
  readers[0]->emit("after the end");
  EXPECT_NE(read_text(f.log_of("/s/zod")).find("[1700000000] after the end\n"), std::string::npos);
}

TEST(ShipLogs, PruneKeepsFourteenDays) {
  Fixture f;
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    int64_t age;  // seconds before now; negative is in the future
    bool kept;
  };
  const std::vector<Case> cases = {
      {"exact.log.txt", 1'209'600, true},
      {"older.log.txt", 1'209'601, false},
      {"notes.txt", 3'000'000, false},  // any file, not only log files
      {"fresh.log.txt", 10, true},
      {"future.log.txt", -86'400, true},
  };
  for (const auto& c : cases) {
    std::string p = f.folder() + "/" + c.name;
    test::write_text(p, "x");
    struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  ASSERT_TRUE(fs::create_dir_all(f.folder() + "/old-folder").ok());
  struct timespec old[2] = {{now - 5'000'000, 0}, {now - 5'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.folder() + "/old-folder").c_str(), old, 0), 0);

  ASSERT_TRUE(prune_ship_log_files(f.dir.sub("data")).ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(f.folder() + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(f.folder() + "/old-folder"));
}

TEST(ShipLogs, PruneWithoutFolderCreatesNothing) {
  Fixture f;
  ASSERT_TRUE(prune_ship_log_files(f.dir.sub("data")).ok());
  EXPECT_FALSE(fs::exists(f.dir.sub("data")));
}

TEST(ShipLogs, OpenFolderStartsXdgOpenAndReapsIt) {
  Fixture f;
  // A stand-in xdg-open first on PATH, telling its pid and argument.
  std::string bin = f.dir.sub("bin");
  std::string seen = f.dir.sub("seen");
  test::write_text(bin + "/xdg-open", "#!/bin/sh\necho $$ \"$@\" > " + seen + ".tmp\nmv " + seen + ".tmp " + seen + "\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto r = open_ship_logs_folder(f.state);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::exists(f.folder()));
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(seen); }));
  std::string text = read_text(seen);
  pid_t pid = std::atoi(text.c_str());
  EXPECT_EQ(text.substr(text.find(' ') + 1), f.folder() + "\n");
  // Gone from the process table, not left as a zombie.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(ShipLogs, OpenFolderWithoutAnOpenerNamesTheFolder) {
  Fixture f;
  std::string empty = f.dir.sub("no-programs");
  ASSERT_TRUE(fs::create_dir_all(empty).ok());
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", empty.c_str(), 1);
  auto r = open_ship_logs_folder(f.state);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No program to open " + f.folder() + " was found (xdg-open)");
  EXPECT_TRUE(fs::exists(f.folder()));
}

}  // namespace
}  // namespace hollin::commands
