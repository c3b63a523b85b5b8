#include <gtest/gtest.h>
#include "commands/channels/channel_threads.h"
#include <sys/stat.h>
#include <unistd.h>

#include "support/tar_gz.h"
#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/ships/download.h"
#include "http_server.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin {
namespace {

// These tests look at which channel threads are asked for; none is started.
HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using namespace commands;
using namespace std::chrono_literals;
using test::HttpReply;
using test::install_fake_urbit;
using test::read_text;
using test::TempDir;
using test::write_text;

std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == pos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

const char* kDownloadLine = "[hollin] urbit binary not found in {}, downloading for linux/x86_64\u2026";

struct BootExisting : ::testing::Test {
  test::HttpServer server{test::Tls::On};
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::string resources = dir.sub("share");
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state, resources);
  std::string ships = dir.sub("ships");
  std::string pier = path::join(ships, "zod");
  std::string urbit = path::join(ships, "urbit");
  std::string args_file = dir.sub("args");
  std::string script = "record-args " + args_file + "\nwait-stdin\n";

  void SetUp() override {
    write_text(resources + "/resources/click", "#!/bin/sh\n# click\n");
    write_text(resources + "/resources/nounprep", "nounprep program");
    ::chmod((resources + "/resources/click").c_str(), 0755);
    ::chmod((resources + "/resources/nounprep").c_str(), 0711);
    ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
    DownloadSource src;
    src.url = server.url("/latest");
    src.ca_file = server.ca_file();
    src.stall_timeout = 1s;
    set_download_source(src);
  }
  void TearDown() override {
    EXPECT_TRUE(test::wait_for_count(*app, "ship-exited", test::end_all_runs(*state)));
    set_download_source(default_download_source());
  }
  std::vector<std::string> recorded_args() {
    EXPECT_TRUE(test::wait_until([&] { return read_text(args_file).find("\n\n") != std::string::npos; }));
    return split_args(read_text(args_file));
  }
  std::string line(std::string tmpl, const std::string& v) { return tmpl.replace(tmpl.find("{}"), 2, v); }
};

TEST_F(BootExisting, CommandLinesByPierKindAndLoomSize) {
  const std::pair<std::optional<std::string>, std::vector<std::string>> looms[] = {
      {std::nullopt, {}}, {"none", {}}, {"", {}}, {"32", {"--loom", "32"}}};
  for (bool with_run : {false, true}) {
    for (const auto& [given, loom_args] : looms) {
      SCOPED_TRACE(std::string(with_run ? ".run " : "urbit ") + given.value_or("(absent)"));
      TearDown();
      ::unlink(args_file.c_str());
      state->ships.lock()->clear();
      install_fake_urbit(urbit, script);
      ::unlink((pier + "/.run").c_str());
      if (with_run) install_fake_urbit(pier + "/.run", script);
      ASSERT_TRUE(boot_existing(app, *state, pier, given).ok());
      std::vector<std::string> want{with_run ? pier + "/.run" : urbit};
      want.insert(want.end(), loom_args.begin(), loom_args.end());
      want.push_back("-t");
      if (!with_run) want.push_back(pier);
      EXPECT_EQ(recorded_args(), want);
    }
  }
}

TEST_F(BootExisting, NewRecordAndResourceCopy) {
  install_fake_urbit(urbit, script);
  install_fake_urbit(pier + "/.run", script);
  write_text(pier + "/click", "old click");
  ASSERT_TRUE(boot_existing(app, *state, pier, "31").ok());
  recorded_args();
  auto rec = state->find_ship(pier);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "zod");
  EXPECT_EQ(rec->binaryPath, urbit) << "the runtime folder's urbit, though .run was started";
  EXPECT_EQ(rec->status, "booting");
  EXPECT_EQ(rec->loomSize, "31");
  EXPECT_EQ(rec->pid, static_cast<uint32_t>(state->running.lock()->at(0).child.pid()));
  EXPECT_EQ(state->stdin_senders.lock()->size(), 1u);
  EXPECT_EQ(read_text(pier + "/click"), "#!/bin/sh\n# click\n");
  EXPECT_EQ(read_text(pier + "/nounprep"), "nounprep program");
  struct stat st{};
  ::stat((pier + "/nounprep").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  // Measured once at the boot, so that the record keeps that its pier was there.
  auto sized = app->events_named("ship-size-updated");
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_EQ(sized[0].json()["pierSizeBytes"], state->find_ship(pier)->pierSizeBytes);
  EXPECT_TRUE(app->log_lines().empty()) << "nothing downloaded, nothing said";
  EXPECT_TRUE(state->schedules.lock()->empty());
}

// A registry that holds as many ships as it may: an unknown pier is refused before anything is
// copied into it or started.
TEST_F(BootExisting, AFullShipListIsRefusedBeforeAnythingIsCopied) {
  install_fake_urbit(urbit, script);
  {
    auto list = state->ships.lock();
    for (size_t i = 0; i < kMaxShips; ++i)
      list->push_back(blank_record("ship" + std::to_string(i), path::join(ships, "ship" + std::to_string(i)), urbit));
  }
  auto r = boot_existing(app, *state, pier, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ship_list_full_text());
  EXPECT_FALSE(fs::exists(pier + "/click"));
  EXPECT_FALSE(fs::exists(args_file));
  EXPECT_TRUE(state->running.lock()->empty());
  EXPECT_FALSE(fs::exists(state->registry_path()));
}

TEST_F(BootExisting, FoundRecordKeepsIdentity) {
  install_fake_urbit(urbit, script);
  ShipInfo old = blank_record("nickzod", pier, "/old/urbit");
  old.accessCode = "code";
  old.nickname = "Nick";
  old.runtimeVersion = "3.0";
  old.url = "http://localhost:1";
  old.loopbackPort = 1;
  old.connPort = "/c";
  old.loomSize = "32";
  state->ships.lock()->push_back(old);
  ASSERT_TRUE(boot_existing(app, *state, pier, "none").ok());
  auto rec = *state->find_ship(pier);
  EXPECT_EQ(rec.name, "nickzod");
  EXPECT_EQ(rec.binaryPath, "/old/urbit");
  EXPECT_EQ(rec.accessCode, "code");
  EXPECT_EQ(rec.nickname, "Nick");
  EXPECT_EQ(rec.runtimeVersion, "3.0");
  EXPECT_EQ(rec.url, "");
  EXPECT_EQ(rec.loopbackPort, std::nullopt);
  EXPECT_EQ(rec.connPort, std::nullopt);
  EXPECT_EQ(rec.loomSize, std::nullopt);

}

// A pier path stays the text it was sent as: another spelling of a registered pier boots under its
// own text (its own record, run and events, which the page routes by the text it sent). While any
// spelling runs, every way to the folder is "already running".
TEST_F(BootExisting, EverySpellingBootsUnderItsOwnText) {
  install_fake_urbit(urbit, script);
  ASSERT_EQ(::symlink(ships.c_str(), dir.sub("link").c_str()), 0);
  ShipInfo old = blank_record("zod", pier, urbit);
  state->ships.lock()->push_back(old);
  const std::vector<std::string> spellings = {ships + "/./zod", ships + "//zod", pier + "/", dir.sub("link/zod"),
                                              dir.sub("link/zod/"), ships + "/../ships/zod"};
  size_t runs = 0;
  for (const std::string& spelled : spellings) {
    SCOPED_TRACE(spelled);
    ASSERT_TRUE(boot_existing(app, *state, spelled, std::nullopt).ok());
    ++runs;
    {
      auto rec = state->find_ship(spelled);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->status, "booting");
      EXPECT_EQ(rec->name, "zod");
      EXPECT_EQ(state->find_ship(pier), old) << "the registered record is left as it was";
      auto running = state->running.lock();
      ASSERT_EQ(running->size(), 1u);
      EXPECT_EQ(running->front().pierPath, spelled);
      EXPECT_EQ(state->stdin_senders.lock()->front().pierPath, spelled);
    }
    std::vector<std::string> again = spellings;
    again.push_back(pier);
    for (const std::string& other : again) {
      Status r = boot_existing(app, *state, other, std::nullopt);
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "zod is already running") << other;
    }
    ASSERT_TRUE(test::wait_for_count(*app, "ship-exited", runs - 1 + test::end_all_runs(*state)));
    EXPECT_EQ(app->events_named("ship-exited").back().json().at("pier_path"), spelled);
    EXPECT_EQ(state->find_ship(spelled)->status, "stopped");
  }
  EXPECT_EQ(state->ships.lock()->size(), 1 + spellings.size());
}

// Through a bind mount the folder is the same: a pier that runs, by this program's child or by a
// runtime started by hand on the mount, is "already running" under both paths.
TEST_F(BootExisting, ABindMountOfARunningPierIsAlreadyRunning) {
  install_fake_urbit(urbit, script);
  const std::string bound = dir.sub("bound/zod");
  install_fake_urbit(dir.sub("bound/urbit"), script);
  ASSERT_TRUE(fs::create_dir_all(bound).ok());
  test::TestMount mount(test::TestMount::Kind::Bind, bound, pier);
  if (!mount.ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount.error();
  ASSERT_TRUE(fs::create_dir_all(dir.sub("bin")).ok());
  test::copy_fake_urbit(dir.sub("bin/myruntime"), "lock\nhang\n");

  enum class Runs { OurChild, ByHandOnTheMount, ByHandOnThePier };
  struct Case { const char* name; Runs runs; std::string booted; };
  for (const Case& c : std::vector<Case>{{"our child on the pier", Runs::OurChild, pier},
                                         {"our child on the mount", Runs::OurChild, bound},
                                         {"by hand on the mount", Runs::ByHandOnTheMount, bound},
                                         {"by hand on the pier", Runs::ByHandOnThePier, pier}}) {
    SCOPED_TRACE(c.name);
    pid_t by_hand = 0;
    if (c.runs == Runs::OurChild) {
      ASSERT_TRUE(boot_existing(app, *state, c.booted, std::nullopt).ok());
    } else {
      ::unlink((pier + "/.urb/lock").c_str());
      test::start_by_hand({dir.sub("bin/myruntime"), c.booted});
      ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier).has_value(); }));
      by_hand = *test::pier_holder(pier);
    }
    const size_t records = state->ships.lock()->size();
    for (const std::string& other : {pier, pier + "/", bound, bound + "/"}) {
      Status r = boot_existing(app, *state, other, std::nullopt);
      EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "zod is already running") << other;
    }
    EXPECT_EQ(state->ships.lock()->size(), records) << "no second record";
    EXPECT_EQ(state->running.lock()->size(), c.runs == Runs::OurChild ? 1u : 0u) << "no second runtime";
    if (by_hand) test::end_started_by_hand(by_hand, dir.sub("bin/myruntime"));
    ASSERT_TRUE(test::wait_until([&] { return !by_hand || !procs::is_live(static_cast<uint64_t>(by_hand)); }));
    test::end_all_runs(*state);
  }
}

TEST_F(BootExisting, DownloadsTheRuntimeBesideThePier) {
  install_fake_urbit(pier + "/.run", script);
  server.route("/latest", HttpReply::text(200, test::make_tar({{"README", "r"}, {"vere-v9/urbit", "runtime"}})));
  ASSERT_TRUE(boot_existing(app, *state, pier, std::nullopt).ok());
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{pier + "/.run", "-t"}));
  EXPECT_EQ(read_text(urbit), "runtime");
  EXPECT_EQ(state->find_ship(pier)->binaryPath, urbit);
  auto logs = app->events_named("ship-log");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0].payload, nlohmann::json({{"line", line(kDownloadLine, ships)}, {"pier_path", pier}}).dump());
  EXPECT_EQ(logs[1].json()["line"], "[hollin] urbit binary downloaded and ready.");
  EXPECT_TRUE(app->events_named("download-progress").empty());
  EXPECT_EQ(server.requests().size(), 1u);

  // The next boot finds it and downloads nothing.
  TearDown();
  app->clear();
  ASSERT_TRUE(boot_existing(app, *state, pier, std::nullopt).ok());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BootExisting, Failures) {
  install_fake_urbit(urbit, script);
  ASSERT_TRUE(boot_existing(app, *state, pier, std::nullopt).ok());  // zod runs from here on
  std::string bare = dir.sub("bare");  // a folder without urbit: the runtime must be fetched
  ASSERT_TRUE(fs::create_dir_all(bare + "/moon/.urb").ok());
  std::string badname = path::join(ships, "\xff\xfe");
  ASSERT_TRUE(fs::create_dir_all(badname + "/.urb").ok());
  std::string dotdot = pier + "/..";
  ASSERT_TRUE(fs::create_dir_all(ships + "/.urb").ok());  // where zod/.. leads holds a pier too
  write_text(pier + "/urbit", "");
  std::string dir_runtime = dir.sub("odd");
  ASSERT_TRUE(fs::create_dir_all(dir_runtime + "/urbit").ok());  // "urbit" that is a folder
  ASSERT_TRUE(fs::create_dir_all(dir_runtime + "/ship/.urb").ok());
  test::HttpServer plain;

  struct Case {
    std::string name, pier;
    std::optional<std::string> loom;
    HttpReply reply;
    std::string error;
    std::vector<std::string> logs;  // expected ship-log lines
  };
  const std::string fetch_line = line(kDownloadLine, bare);
  HttpReply stalled;
  stalled.stall_before_head = true;
  const std::vector<Case> cases = {
      {"bad loom", dir.sub("missing"), "35", {}, "Invalid loom size: 35", {}},
      {"missing pier", dir.sub("missing"), std::nullopt, {}, "Pier not found at " + dir.sub("missing"), {}},
      {"root, which holds no pier", "/", std::nullopt, {}, "Pier not found at /", {}},
      {"503", bare + "/moon", std::nullopt, HttpReply::text(503, "x"),
       "Failed to download urbit binary: HTTP 503 Service Unavailable", {fetch_line}},
      {"404", bare + "/moon", std::nullopt, HttpReply::text(404, "x"),
       "Failed to download urbit binary: HTTP 404 Not Found", {fetch_line}},
      {"stall", bare + "/moon", std::nullopt, stalled, http::stall_text(1s), {fetch_line}},
      {"redirect to http", bare + "/moon", std::nullopt, HttpReply::redirect(301, plain.url("/x")),
       http::refused_scheme_text(plain.url("/x")), {fetch_line}},
      {"no runtime in archive", bare + "/moon", std::nullopt, HttpReply::text(200, test::make_tar({{"README", "r"}})),
       "urbit binary not found in archive", {fetch_line}},
      {"no usable name", dotdot, std::nullopt, {}, "Could not determine ship name from pier path", {}},
      {"name not UTF-8", badname, std::nullopt, {}, "Could not determine ship name from pier path", {}},
      {"already running", pier, std::nullopt, {}, "zod is already running", {}},
      {"cannot launch", dir_runtime + "/ship", std::nullopt, {}, "Failed to launch urbit: Permission denied (os error 13)",
       {}},
  };
  size_t ships_before = state->ships.lock()->size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear();
    server.route("/latest", c.reply);
    auto st = boot_existing(app, *state, c.pier, c.loom);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(app->log_lines(), c.logs);
  }
  EXPECT_EQ(state->ships.lock()->size(), ships_before);
  EXPECT_EQ(state->running.lock()->size(), 1u);
  EXPECT_FALSE(fs::exists(bare + "/urbit"));
  EXPECT_FALSE(fs::exists(dir.sub("missing/click"))) << "nothing copied for a missing pier";
  EXPECT_TRUE(fs::exists(dir_runtime + "/ship/click")) << "copies stay after a later failure";
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace hollin
