/*
 * These tests drive a program start from outside, calling its steps on throwaway folders and
 * comparing what lies on disk and on stderr afterwards. They follow the path of a start: work out
 * the data folders, claim the folder against other running programs, copy older files forward,
 * clear leftovers, load the state, run the set-up hook and build the context. Two helpers take
 * snapshots of a folder before and after a claim, so that a refused start can be shown to have
 * changed nothing. A fake holder plays the other program inside the test process, while claims by
 * another user run in a forked child. Some cases set process-wide environment variables or need
 * root, and those that need root skip themselves without it.
 */
#include "app/startup.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/appimage_layout.h"
#include "support/test_support.h"

namespace hollin::app {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The order is XDG_DATA_HOME, then HOME, then the passwd callback, then the current folder. An
// empty or relative XDG_DATA_HOME is passed over: "rel/data" with HOME "/home/u" gives
// "/home/u/.local/share". An empty HOME counts as none, and a slash at its end is not doubled.
TEST(DataDir, Rules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    std::string base;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/home/p", "/x/data"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/p", "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u/"}}, std::nullopt, "/home/u/.local/share"},
      {{}, "/home/p", "/home/p/.local/share"},
      {{{"HOME", ""}}, "/home/p", "/home/p/.local/share"},
      {{}, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt and an empty one gives an empty string, so the rows can tell
    // the two apart even though both must fall through to the next source.
    EnvReader env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto dirs = data_dirs(env, [&] { return c.passwd; });
    EXPECT_EQ(dirs.base, c.base);
    EXPECT_EQ(dirs.app, c.base == "." ? "./hollin" : c.base + "/hollin");
  }
}

TEST(CopyForward, Table) {
  // Each file written here holds its own relative path as its text, so the content found in the
  // app folder afterwards names the source that was copied.
  struct Case {
    std::vector<std::string> present;  // files under the base folder before start
    std::map<std::string, std::string> expected;  // app folder file -> content afterwards
  };
  const Case cases[] = {
      // holin wins over mardolin
      {{"holin/holin_ships.json", "mardolin/mardolin_ships.json"}, {{"hollin_ships.json", "holin/holin_ships.json"}}},
      // mardolin when there is no holin file; schedules independently
      {{"mardolin/mardolin_ships.json", "holin/holin_schedules.json"},
       {{"hollin_ships.json", "mardolin/mardolin_ships.json"}, {"hollin_schedules.json", "holin/holin_schedules.json"}}},
      // a current file is never overwritten
      {{"hollin/hollin_ships.json", "holin/holin_ships.json", "mardolin/mardolin_schedules.json"},
       {{"hollin_ships.json", "hollin/hollin_ships.json"},
        {"hollin_schedules.json", "mardolin/mardolin_schedules.json"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& rel : c.present) {
      fs::create_dir_all(*path::parent(dir.sub(rel))).ok();
      write_text(dir.sub(rel), rel);
    }
    ::chmod(dir.sub("holin/holin_ships.json").c_str(), 0640);
    DataDirs dirs{dir.path(), dir.sub("hollin")};
    test::StderrCapture err;
    copy_forward_legacy(dirs);
    // After the first call the copied files count as current files, which are not overwritten, so
    // the second call must leave the same result and print nothing either.
    copy_forward_legacy(dirs);  // again: nothing more happens
    EXPECT_TRUE(err.lines().empty());
    for (const auto& [file, content] : c.expected) EXPECT_EQ(read_text(dir.sub("hollin/" + file)), content) << file;
    // A file that no source provides must not be made: the first row has no schedules in either
    // legacy folder, so hollin_schedules.json must stay absent rather than appear empty.
    for (const char* f : {"hollin_ships.json", "hollin_schedules.json"})
      if (!c.expected.count(f)) {
        EXPECT_FALSE(fs::exists(dir.sub(std::string("hollin/") + f))) << f;
      }
    for (const auto& rel : c.present) EXPECT_EQ(read_text(dir.sub(rel)), rel);  // legacy untouched
    // The copy has to carry over the mode of its source, here the 0640 set above. Only the row
    // whose ships come from the holin folder can show it; in rows without that file the chmod has
    // nothing to change and its result is ignored.
    if (c.expected.count("hollin_ships.json") && c.expected.at("hollin_ships.json") == "holin/holin_ships.json") {
      struct stat st {};
      ASSERT_EQ(::stat(dir.sub("hollin/hollin_ships.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

// A regular file stands where the app folder should be, so the folder cannot be made. Each legacy
// row has a file to copy, and each of the four must report the failure itself instead of the first
// one ending the whole pass.
TEST(CopyForward, UncreatableDataFolderIsReportedPerRow) {
  TempDir dir;
  write_text(dir.sub("hollin"), "a file in the way");
  for (const auto& row : kLegacyRows) {
    fs::create_dir_all(dir.sub(row.folder)).ok();
    write_text(dir.sub(std::string(row.folder) + "/" + row.file), "[]");
  }
  test::StderrCapture err;
  copy_forward_legacy({dir.path(), dir.sub("hollin")});
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (auto& l : lines) EXPECT_TRUE(l.starts_with("[hollin] Failed to create data directory for migration: ")) << l;
}

// The record reaches the state by way of the copy-forward, as it is written only to the mardolin
// folder. It was saved as "running" without a pid and its pier does not exist, so loading must
// turn it into "stopped".
TEST(Startup, PrepareStateUsesTheAppFolder) {
  TempDir dir;
  fs::create_dir_all(dir.sub("mardolin")).ok();
  write_text(dir.sub("mardolin/mardolin_ships.json"),
             R"([{"name":"~zod","nickname":"","azimuthName":"","shipIcon":"","pierPath":"/nowhere/zod","url":"",)"
             R"("accessCode":"","status":"running","binaryPath":"","pid":null,"loopbackPort":null,)"
             R"("pierSizeBytes":null,"runtimeVersion":"","zuseVersion":"","nextRev":null,"connPort":null,"loomSize":null}])");
  auto state = prepare_state({dir.path(), dir.sub("hollin")});
  EXPECT_EQ(state->app_data_dir(), dir.sub("hollin"));
  // Copies the list, so the lock is held for this one statement and not for the checks below.
  auto ships = *state->ships.lock();
  ASSERT_EQ(ships.size(), 1u);
  EXPECT_EQ(ships[0].status, "stopped");
}

// The set-up hook starts the scheduler: its first pass runs at once, here on a due schedule of a
// pier that has no ship, which it records as failed.
TEST(Startup, SetupHookStartsTheScheduler) {
  TempDir dir;
  auto state = std::make_shared<ShipState>(dir.sub("data"));
  auto app = std::make_shared<test::RecordingApp>(state);
  MemorySchedule s;
  s.pierPath = "/nowhere/zod";
  s.op = "pack";
  s.startTime = "03:00";
  // One minute in the past, so the schedule is already due when the first pass looks at it.
  s.nextRunAt = unix_now() - 60;
  state->schedules.lock()->push_back(s);
  setup_hook(app);
  // The pass runs beside the test, so the status is polled, and each poll takes the lock anew so
  // that the scheduler can get in between.
  EXPECT_TRUE(test::wait_until([&] { return state->schedules.lock()->front().lastStatus == "error"; }));
  EXPECT_EQ(state->schedules.lock()->front().lastError, "No ship found at /nowhere/zod");
}

// The set-up hook runs on the main thread before the window's first paint: the first size refresh
// happens beside it, so the hook returns while a pier is still being measured.
TEST(Startup, SetupHookLeavesTheFirstSizeRefreshToAThreadOfItsOwn) {
  // Tells from inside the size event whether the hook had already returned. The emitting thread is
  // held in emit_text until the test sets hook_returned; if the hook did the measuring itself,
  // that could not happen before the wait runs out, and the flag recorded would be false.
  struct HeldApp final : App {
    explicit HeldApp(std::shared_ptr<ShipState> s) : state_(std::move(s)) {}
    void emit_text(std::string_view event, std::string) override {
      // Other events pass at once; holding one of them could block a thread that this test is not
      // about.
      if (event != "ship-size-updated") return;
      std::unique_lock<std::mutex> lock(mu);
      // Held until the hook has returned; a hook that measured inline never gets there.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return hook_returned; });
      // Read after the wait, which ends either because the hook returned (true) or after five
      // seconds (false), so a wrong order becomes a failed check and not a deadlock.
      measured_beside_the_hook = hook_returned;
      measured = true;
      cv.notify_all();
    }
    std::string resource_dir() const override { return ""; }
    std::string exe_path() const override { return ""; }
    ShipState& state() override { return *state_; }
    std::shared_ptr<ShipState> state_;
    // Guards the three flags below, which the test thread and the emitting thread both use; cv
    // signals changes in either direction.
    std::mutex mu;
    std::condition_variable cv;
    bool hook_returned = false, measured = false, measured_beside_the_hook = false;
  };
  TempDir dir;
  auto state = std::make_shared<ShipState>(dir.sub("data"));
  ShipInfo ship;
  ship.name = "zod";
  ship.pierPath = dir.sub("zod");
  // Gives the pier a file, so that there is something on disk to measure.
  write_text(dir.sub("zod/.urb/log"), "x");
  state->ships.lock()->push_back(ship);
  auto app = std::make_shared<HeldApp>(state);
  setup_hook(app);
  // Taken only after the hook has returned. The wait below releases it, which lets the emitting
  // thread wake, see hook_returned and set measured.
  std::unique_lock<std::mutex> lock(app->mu);
  app->hook_returned = true;
  app->cv.notify_all();
  // Ten seconds is longer than the five that emit_text may hold, so even a measurement whose wait
  // ran out gets here and fails on the check below with a clear reason.
  ASSERT_TRUE(app->cv.wait_for(lock, std::chrono::seconds(10), [&] { return app->measured; }));
  EXPECT_TRUE(app->measured_beside_the_hook);
}

TEST(Startup, LeftoverTemporariesOfKilledSavesAreRemoved) {
  TempDir dir;
  // A save killed between writing its temporary and the rename, in an earlier run.
  pid_t writer = test::gone_pid();
  ASSERT_GT(writer, 0);
  // The name carries the pid of its writer and a number. The writer is gone, so nobody can still
  // finish this save and the start may remove the file.
  std::string leftover = "hollin_ships.json.tmp-" + std::to_string(writer) + "-0";
  write_text(dir.sub("hollin/" + leftover), "[");
  write_text(dir.sub("hollin/hollin_ships.json"), "[]");
  test::StderrCapture err;
  auto state = prepare_state({dir.path(), dir.sub("hollin")});
  EXPECT_FALSE(fs::exists(dir.sub("hollin/" + leftover)));
  EXPECT_TRUE(fs::exists(dir.sub("hollin/hollin_ships.json")));
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Removed the temporary file " + dir.sub("hollin/" + leftover) +
                                                   " of an unfinished save"}));
}

// The sweep has to look beside the real target of the registry link, beside the AppImage, and in
// the folders of each ship's pier and runtime. In each of them it may take only names of the
// program's own pattern whose writer no longer runs.
TEST(Startup, LeftoversOfKilledSavesInstallsAndDownloadsAreRemovedWhereverTheyLie) {
  TempDir dir;
  // Two pids decide the cases: one of a process that has ended, and the test's own, which is
  // surely still running.
  const std::string dead = std::to_string(test::gone_pid());
  const std::string self = std::to_string(::getpid());
  // The registry is a link into another folder; the ship's runtime lies apart from its pier.
  ShipInfo ship;
  ship.name = "zod";
  ship.pierPath = dir.sub("ships/zod");
  ship.binaryPath = dir.sub("bin/urbit");
  ship.status = "stopped";
  write_text(dir.sub("sync/ships.json"), registry_to_pretty({ship}));
  ASSERT_TRUE(fs::create_dir_all(dir.sub("hollin")).ok());
  // A save through the link puts its temporary beside the target, so leftovers have to be looked
  // for in sync/ and not only in the app folder.
  ASSERT_EQ(::symlink(dir.sub("sync/ships.json").c_str(), dir.sub("hollin/hollin_ships.json").c_str()), 0);
  // The program runs from an AppImage's mount whose server is not seen, so the mount alone makes
  // APPIMAGE this program's own.
  test::AppImageLayout layout;
  layout.remove_process(test::AppImageLayout::kServer);
  write_text(dir.sub("apps/Hollin.AppImage"), test::fake_appimage("program"));
  ::setenv("APPIMAGE", dir.sub("apps/Hollin.AppImage").c_str(), 1);

  const std::vector<std::string> removed = {
      "sync/ships.json.tmp-" + dead + "-0",           // a save through the link
      "apps/Hollin.AppImage.tmp-" + dead + "-4",      // an install
      "ships/.urbit-download-" + dead + "-0",         // a runtime download beside the pier
      "bin/.urbit-download-" + dead + "-1",           // ... and beside the runtime
  };
  // The first three have the right names but a living writer: this process, or pid 1, which is
  // always there. The others have a dead pid but the wrong name or folder, or no pid in the name
  // at all.
  const std::vector<std::string> kept = {
      "sync/ships.json.tmp-" + self + "-0",           // a writer that is still there
      "apps/Hollin.AppImage.tmp-1-0",
      "ships/.urbit-download-1-0",
      "apps/Other.AppImage.tmp-" + dead + "-0",       // not this program's names
      "ships/.urbit-download-Xy12Zq",
      "ships/urbit.tmp-" + dead + "-0",
      "elsewhere/.urbit-download-" + dead + "-0",     // a folder no ship uses
  };
  for (const auto& n : removed) write_text(dir.sub(n), "partial");
  for (const auto& n : kept) write_text(dir.sub(n), "x");
  test::StderrCapture err;
  auto state = prepare_state({dir.path(), dir.sub("hollin")});
  ::unsetenv("APPIMAGE");

  for (const auto& n : removed) EXPECT_FALSE(fs::exists(dir.sub(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.sub(n))) << n;
  // The registry was still read through its link, which the sweep must leave usable.
  ASSERT_EQ(state->ships.lock()->size(), 1u);
  std::vector<std::string> lines;
  for (const auto& l : err.lines())
    if (l.find("Removed the temporary file") != std::string::npos) lines.push_back(l);
  // Both lists are sorted because the order in which the folders are swept is not part of what is
  // promised.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      "[hollin] Removed the temporary file " + dir.sub(removed[0]) + " of an unfinished save",
      "[hollin] Removed the temporary file " + dir.sub(removed[1]) + " of an unfinished update",
      "[hollin] Removed the temporary file " + dir.sub(removed[2]) + " of an unfinished runtime download",
      "[hollin] Removed the temporary file " + dir.sub(removed[3]) + " of an unfinished runtime download",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// An exception from the builder must not leave with_context. It becomes exit status 101 and one
// line on stderr, and the second callback, which would run with the context, is not called.
TEST(Startup, ContextFailureGivesStatus101AndOneLine) {
  test::StderrCapture err;
  bool ran = false;
  int status = with_context([]() -> std::shared_ptr<const AppContext> { throw std::invalid_argument("bad constant"); },
                            [&](std::shared_ptr<const AppContext>) {
                              ran = true;
                              return 0;
                            });
  EXPECT_EQ(status, 101);
  EXPECT_FALSE(ran);
  ASSERT_EQ(err.lines().size(), 1u);
  EXPECT_NE(err.lines()[0].find("context"), std::string::npos);
}

TEST(Startup, ContextIsBuiltOnABigStack) {
  size_t stack = 0;
  // The callback runs on the thread that build_context_on_thread makes, so it can ask for the
  // stack size of its own thread and hand it out through the captured variable.
  auto ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* addr;
    pthread_attr_getstack(&attr, &addr, &stack);
    pthread_attr_destroy(&attr);
    return build_context(nullptr);
  });
  ASSERT_TRUE(ctx.ok());
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // The first star opens the result, the second the pointer in it; both are sound only after the
  // ASSERT above.
  const AppContext& c = **ctx;
  EXPECT_EQ(c.product_name, "Hollin");
  EXPECT_EQ(c.package.version.text(), "0.1.6");
  EXPECT_EQ(c.window.title, "Hollin");
  EXPECT_EQ(c.window.width, 800.0);
  EXPECT_EQ(c.window.height, 600.0);
  EXPECT_EQ(c.window.theme, Theme::Light);
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  // The placeholders must still stand in the endpoint as they are; they are not filled in when the
  // context is built.
  EXPECT_EQ(c.plugins["updater"]["endpoints"][0].get<std::string>().find("/updates/{{target}}-{{arch}}/latest.json") !=
                std::string::npos,
            true);
  // When the context can be built, the callback's return value is passed on as the status, here 7.
  EXPECT_EQ(with_context([] { return build_context(nullptr); }, [](auto) { return 7; }), 7);
}

TEST(Startup, SemverConstants) {
  EXPECT_EQ(parse_semver("0.1.6").text(), "0.1.6");
  EXPECT_EQ(parse_semver("1.0.0-rc.1+build.5").text(), "1.0.0-rc.1+build.5");
  // Among these are missing or extra parts, leading zeros, empty identifiers and stray characters.
  // The last one does not fit into 64 bits and must be refused rather than wrap round to a small
  // number.
  for (const char* bad : {"", "0.1", "0.1.6.1", "01.1.6", "a.b.c", "0.1.6-", "0.1.6-01", "0.1.6-a..b", "0.1.6+",
                          "v0.1.6", "0.1.6 ", "99999999999999999999.0.0"})
    EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
}

// Numbers compare as numbers (0.1.9 before 0.1.10, beta.2 before beta.11), a numeric identifier
// comes before a word (alpha.1 before alpha.beta), a longer list comes after its own prefix, and a
// release comes after its pre-releases.
TEST(Startup, SemverOrder) {
  // Each row is older than the next.
  const char* ascending[] = {"0.1.6-alpha", "0.1.6-alpha.1", "0.1.6-alpha.beta", "0.1.6-beta", "0.1.6-beta.2",
                             "0.1.6-beta.11", "0.1.6-rc.1", "0.1.6", "0.1.7", "0.1.9", "0.1.10", "0.2.0",
                             "1.0.0-0.3.7", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Only neighbours are compared, in both directions, so that the two operators cannot disagree.
    EXPECT_LT(parse_semver(ascending[i]), parse_semver(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(parse_semver(ascending[i + 1]), parse_semver(ascending[i]));
  }
  EXPECT_LT(parse_semver("1.0.0-x.7.z.92"), parse_semver("1.0.0-x.7.z.93"));
  EXPECT_EQ(parse_semver("1.0.0+a"), parse_semver("1.0.0+b"));  // build metadata does not count
  // As text "10" would come before "9"; identifiers made of digits have to be compared by value.
  EXPECT_LT(parse_semver("1.0.0-9"), parse_semver("1.0.0-10"));
  // These have 20 and 21 digits, more than 64 bits hold. In a pre-release such numbers are
  // allowed, unlike in the version's main parts, and must still compare by value without overflow.
  EXPECT_LT(parse_semver("1.0.0-99999999999999999999"), parse_semver("1.0.0-100000000000000000000"));
}

// The program that holds a data folder, as a later start meets it.
struct Holder {
  // Free takes no hold at all, and NotListening takes it but opens no listener. The other modes
  // listen and differ in what they do with a request.
  enum Mode { Free, Answers, Silent, NotListening, ClosesThenEnds, ClosesForEver };
  std::optional<instance::Hold> hold;
  // Guards the two lists below, since requests arrive on another thread than the one that runs the
  // test.
  std::mutex mu;
  std::vector<std::string> heard;  // the startup ids of the requests
  // Keeps the requests of the Silent mode alive, so that the other side meets a holder that
  // neither answers nor drops them.
  std::vector<std::shared_ptr<instance::ShowRequest>> unanswered;

  // The ASSERT lines leave only this method, not the test that calls it. The answer given here is
  // used by the Answers mode alone; the closing modes send Closing whatever it is.
  void start(const std::string& folder, Mode mode, instance::Answer answer) {
    if (mode == Free) return;
    auto taken = instance::try_take(folder);
    ASSERT_TRUE(taken.ok() && taken->has_value());
    hold = std::move(*taken);
    if (mode == NotListening) return;
    // The callback keeps a pointer to this Holder, so the object must neither move nor be
    // destroyed while the listener can still call it.
    auto listening = instance::listen(*hold, [this, mode, answer](std::shared_ptr<instance::ShowRequest> r) {
      std::lock_guard<std::mutex> lock(mu);
      heard.push_back(r->startup_id());
      switch (mode) {
        case Answers:
          return r->answer(answer);
        case ClosesThenEnds:
          // The hold goes before the answer is sent, so a start that hears Closing finds the
          // folder free when it tries again.
          hold.reset();  // the end of the program lets the hold go
          return r->answer(instance::Answer::Closing);
        case ClosesForEver:
          return r->answer(instance::Answer::Closing);
        default:
          unanswered.push_back(std::move(r));
      }
    });
    ASSERT_TRUE(listening.ok()) << listening.error();
  }
  size_t requests() {
    std::lock_guard<std::mutex> lock(mu);
    return heard.size();
  }
};

// Every file of the folder with its content.
std::map<std::string, std::string> files_of(const std::string& folder) {
  // A map sorts by name, so two snapshots compare equal whatever order readdir gives. A folder
  // that cannot be opened gives an empty map.
  std::map<std::string, std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_type == DT_REG) out[e->d_name] = read_text(folder + "/" + e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(ClaimDataFolder, OneProgramPerFolderAndWhatAnotherStartDoes) {
  using instance::Answer;
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    Holder::Mode mode;
    Answer answer;
    bool takes_hold;   // the start goes on whole, holding the folder
    int status;        // else it ends with this
    const char* line;  // and this line ({folder} and {pid} filled in), if any
    size_t requests;   // requests the holder saw
  };
  const char* hung = "[hollin] hollin already runs on the data folder {folder} (process {pid}) and does not answer; "
                     "this start changed nothing";
  const Case cases[] = {
      {"nobody holds it", Holder::Free, Answer::Shown, true, 0, nullptr, 0},
      {"the holder shows its window", Holder::Answers, Answer::Shown, false, 0, nullptr, 1},
      {"the holder's window is on its way", Holder::Answers, Answer::Starting, false, 0, nullptr, 1},
      {"the holder is stopped or hung", Holder::Silent, Answer::Shown, false, 1, hung, 1},
      {"the holder does not listen", Holder::NotListening, Answer::Shown, false, 1, hung, 0},
      {"the holder is ending, then gone", Holder::ClosesThenEnds, Answer::Closing, true, 0, nullptr, 1},
      {"the holder is ending and does not end", Holder::ClosesForEver, Answer::Closing, false, 1,
       "[hollin] hollin on the data folder {folder} (process {pid}) is still ending; this start changed nothing", 1},
  };
  // Listeners run for the whole program, as they do in a run.
  static std::vector<std::unique_ptr<Holder>> holders;
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // The parts of a braced list are evaluated from left to right, so ++n is done before n is read
    // again and both paths name the same folder: base1 and base1/hollin for the first case.
    DataDirs dirs{dir.sub("base" + std::to_string(++n)), dir.sub("base" + std::to_string(n) + "/hollin")};
    write_text(dirs.app + "/hollin_ships.json", "[]\n");
    write_text(dirs.app + "/hollin_schedules.json", "[]\n");
    auto& holder = *holders.emplace_back(std::make_unique<Holder>());
    holder.start(dirs.app, c.mode, c.answer);
    // Taken after the holder has started, so that whatever its hold adds to the folder is not
    // blamed on the start under test.
    const auto before = files_of(dirs.app);

    test::StderrCapture err;
    // Short only where nothing comes, however long it is waited for: the outcome does not depend
    // on the machine's speed.
    const bool never_answers = c.mode == Holder::Silent || c.mode == Holder::NotListening;
    // The first wait is for an answer, the second for a holder that said it is closing to let go.
    // Each is cut to 300 ms only in the cases that must run it out; elsewhere the 60 seconds are a
    // limit that is not meant to be reached.
    ClaimWaits waits{never_answers ? 300ms : 60000ms, c.mode == Holder::ClosesForEver ? 300ms : 60000ms};
    Claim claim = claim_data_folder(dirs, "launcher_TIME77", waits);
    EXPECT_EQ(claim.go_on, c.takes_hold) << c.what;
    EXPECT_EQ(claim.hold.has_value(), c.takes_hold) << c.what;
    if (!c.takes_hold) {
      EXPECT_EQ(claim.exit_status, c.status) << c.what;
      EXPECT_EQ(files_of(dirs.app), before) << c.what << ": a start that finds the folder held changes nothing";
    }
    std::vector<std::string> lines;
    if (c.line != nullptr) {
      std::string line = c.line;
      line.replace(line.find("{folder}"), 8, dirs.app);
      // The holder lives in this same process, so the pid in the message is the test's own.
      line.replace(line.find("{pid}"), 5, std::to_string(::getpid()));
      lines.push_back(line);
    }
    EXPECT_EQ(err.lines(), lines) << c.what;
    EXPECT_EQ(holder.requests(), c.requests) << c.what;
    // The startup id given to the claim has to reach the holder unchanged along with the request.
    if (c.requests > 0) {
      EXPECT_EQ(holder.heard[0], "launcher_TIME77") << c.what;
    }
  }
}

TEST(ClaimDataFolder, TheHoldOfTheRestartIsKept) {
  TempDir dir;
  DataDirs dirs{dir.path(), dir.sub("hollin")};
  auto taken = instance::try_take(dirs.app);
  ASSERT_TRUE(taken.ok() && taken->has_value());
  // As the image before this one left it: the same lock, by a descriptor named in the environment.
  int handed = ::dup((*taken)->fd());
  ::setenv(instance::kHandedHoldVariable, std::to_string(handed).c_str(), 1);
  // With no time to wait and nobody listening, the claim can succeed only by using the handed
  // descriptor; taking the folder afresh would find it held by the test itself.
  Claim claim = claim_data_folder(dirs, "", ClaimWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  ASSERT_TRUE(claim.go_on);
  ASSERT_TRUE(claim.hold.has_value());
  // The same descriptor number shows that the hold was adopted and not taken a second time.
  EXPECT_EQ(claim.hold->fd(), handed);
  EXPECT_EQ(std::getenv(instance::kHandedHoldVariable), nullptr) << "no child of the new image sees it";
}

// What a folder holds, down to owners and modes: a start that cannot hold it must change none.
std::map<std::string, std::string> entries_of(const std::string& folder) {
  std::map<std::string, std::string> out;
  auto describe = [](const std::string& p) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a link that was replaced or chowned
    // shows up as a difference.
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    // Only regular files are read: reading a FIFO would block, and a link's target has its own
    // entry if it lies in the folder.
    if (S_ISREG(st.st_mode)) d += " " + read_text(p);
    return d;
  };
  out["."] = describe(folder);
  if (DIR* d = ::opendir(folder.c_str())) {
    // Names that start with a dot and have at most two characters are left out, which covers "."
    // and ".."; longer dotted names are kept.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) out[e->d_name] = describe(folder + "/" + e->d_name);
    ::closedir(d);
  }
  return out;
}

// Runs the claim in a child of user `uid` (the test runs as root): whether it went on, its exit
// status and the lines it printed.
std::string claim_as(uid_t uid, const DataDirs& dirs) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // The user is changed in a child because a process that has given up root cannot take it back,
  // and the later cases need root again.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The groups and the gid must go before the uid, as the right to change them is lost with
    // root. A failure ends the child with 3, which the parent's check of the exit status reports.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    std::string said;
    {
      test::StderrCapture err;
      Claim claim = claim_data_folder(dirs, "", ClaimWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
      said = (claim.go_on ? "goes on" : "ends " + std::to_string(claim.exit_status)) + "\n";
      for (const auto& l : err.lines()) said += l + "\n";
      // Adds a line that no case expects, so a refusal without a text for the user makes the
      // comparison fail.
      if (!claim.go_on && claim.refusal.empty()) said += "no refusal for the dialog\n";
    }
    (void)!::write(p[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // Reads to the end of the pipe before waiting for the child, so a long text cannot block it. The
  // end is seen only because the parent closed its own writing end above.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

TEST(ClaimDataFolder, AStartThatCannotHoldTheFolderChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
  // The expected messages call this uid "nobody", so they rely on the system's user list giving it
  // that name.
  constexpr uid_t kPerson = 65534;
  enum class Lock { Missing, File, Folder, Link, Fifo, RootsFile };
  struct Case {
    const char* what;
    Lock lock;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t start_as;
    const char* said;  // after "Could not hold the data folder {app}: "; none: the start holds it
  };
  // Kept in a variable of its own because the cases store only its c_str(), which must stay valid
  // through the loop.
  const std::string denied = "{lock}: Permission denied (os error 13)";
  // The first rows put something unusable in the lock's place or deny access to it. The last two
  // are about ownership alone: permissions would not stop root on another's folder, so the claim
  // has to compare the owner itself.
  const Case cases[] = {
      {"the lock file is a folder", Lock::Folder, 0700, kPerson, kPerson, "{lock}: Is a directory (os error 21)"},
      {"the lock file is a link", Lock::Link, 0700, kPerson, kPerson,
       "{lock}: Too many levels of symbolic links (os error 40)"},
      {"the lock file is a FIFO", Lock::Fifo, 0700, kPerson, kPerson, "{lock} is not a regular file"},
      {"the lock file is root's, left by a start as root", Lock::RootsFile, 0700, kPerson, kPerson, denied.c_str()},
      {"a read-only folder without a lock file", Lock::Missing, 0500, kPerson, kPerson, denied.c_str()},
      {"a read-only folder with its lock file", Lock::File, 0500, kPerson, kPerson, nullptr},
      {"root on the person's folder", Lock::File, 0700, kPerson, 0,
       "the data folder belongs to nobody (uid 65534), not to root (uid 0)"},
      {"the person on a folder of root's", Lock::File, 0700, 0, kPerson,
       "the data folder belongs to root (uid 0), not to nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Lets the second user pass through the temporary folder, so that a refusal comes from the
    // data folder and not from the way to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    DataDirs dirs{dir.path(), dir.sub("hollin")};
    const std::string lock = dirs.app + "/" + instance::kLockFile;
    write_text(dirs.app + "/hollin_ships.json", "[]\n");
    switch (c.lock) {
      case Lock::Missing: break;
      case Lock::File:
      case Lock::RootsFile: write_text(lock, ""); break;
      case Lock::Folder: ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); break;
      // The target exists and could be opened, so the expected error shows that the link itself is
      // refused and not followed.
      case Lock::Link: ASSERT_EQ(::symlink("hollin_ships.json", lock.c_str()), 0); break;
      case Lock::Fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
    }
    // lchown changes the link and not its target. Where there is no lock file the call fails, and
    // its result is ignored.
    for (const std::string& f : {dirs.app, dirs.app + "/hollin_ships.json", lock})
      (void)::lchown(f.c_str(), c.folder_owner, c.folder_owner);
    if (c.lock == Lock::RootsFile) {
      // The loop above gave the lock to the folder's owner; here it goes back to root, and with
      // mode 0600 the person can no longer open it.
      ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    }
    if (c.lock == Lock::File || c.lock == Lock::RootsFile) {
      ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    }
    ASSERT_EQ(::chmod(dirs.app.c_str(), c.folder_mode), 0);
    const auto before = entries_of(dirs.app);

    const std::string said = claim_as(c.start_as, dirs);
    // A null text means that the start must hold the folder. Write permission on the folder is not
    // needed when the lock file is already there. The snapshot is not compared, as a start that
    // goes on may write.
    if (c.said == nullptr) {
      EXPECT_EQ(said, "goes on\n");
      continue;
    }
    std::string why = c.said;
    if (auto at = why.find("{lock}"); at != std::string::npos) why.replace(at, 6, lock);
    EXPECT_EQ(said, "ends 1\n[hollin] Could not hold the data folder " + dirs.app + ": " + why +
                        "; this start changed nothing\n");
    EXPECT_EQ(entries_of(dirs.app), before) << "made, changed or chowned something";
  }
}

// Both cases run as root. In the first, the base folder belongs to another user and nothing may be
// made in it. In the second the owner is right, so the file standing at the folder's place is what
// stops the start.
TEST(ClaimDataFolder, NoFolderIsMadeInAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: run as root";
  struct Case {
    const char* what;
    const char* in_the_way;  // a file at the data folder's place, else none
    uid_t base_owner;
    const char* said;
  };
  const Case cases[] = {
      {"root where the person's data folder would be made", nullptr, 65534,
       "{base}, where the data folder would be made, belongs to nobody (uid 65534), not to root (uid 0)"},
      {"a file where the data folder should be", "a file", 0, "{app}: File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    DataDirs dirs{dir.sub("share"), dir.sub("share/hollin")};
    ASSERT_TRUE(fs::create_dir_all(dirs.base, 0700).ok());
    if (c.in_the_way) write_text(dirs.app, c.in_the_way);
    ASSERT_EQ(::chown(dirs.base.c_str(), c.base_owner, c.base_owner), 0);
    const auto before = entries_of(dirs.base);
    std::string why = c.said;
    // Fills in whichever placeholder the expected text has; each case uses one of the two.
    for (auto [key, value] : {std::pair{"{base}", dirs.base}, std::pair{"{app}", dirs.app}})
      if (auto at = why.find(key); at != std::string::npos) why.replace(at, std::string(key).size(), value);
    EXPECT_EQ(claim_as(0, dirs),
              "ends 1\n[hollin] Could not hold the data folder " + dirs.app + ": " + why + "; this start changed nothing\n");
    EXPECT_EQ(entries_of(dirs.base), before);
  }
}

// The share folder is used only if it exists, so the same program path gives two answers before
// and after it is made. The result keeps the "bin/.." as it is, so compare it as text with care.
TEST(ResourceDir, ShareFolderElseProgramFolder) {
  TempDir dir;
  fs::create_dir_all(dir.sub("stage/bin")).ok();
  EXPECT_EQ(resource_dir_for(dir.sub("stage/bin/hollin")), dir.sub("stage/bin"));
  fs::create_dir_all(dir.sub("stage/share/hollin")).ok();
  EXPECT_EQ(resource_dir_for(dir.sub("stage/bin/hollin")), dir.sub("stage/bin/../share/hollin"));
}

}  // namespace
}  // namespace hollin::app
