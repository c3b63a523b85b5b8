// What a start finds of each data file (the ship list, the schedules, and the legacy files copied
// forward into them), and what the saves that follow do with it: only a damaged file is kept aside;
// a file the system would not let the program read or write stays whole, and the saves say why.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "commands/maintenance/schedule_fixtures.h"
#include "commands/maintenance/schedule_store.h"
#include "commands/ships/boot.h"
#include "commands/ships/ship_records.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/fuse_mount.h"
#include "support/test_support.h"

namespace hollin::app {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr int64_t kNow = 1'800'000'000;

// One of the program's data files, with its first legacy file and the program's own save of it.
struct DataFile {
  const char* name;    // in the app folder
  const char* legacy;  // below the base folder
  const char* later_legacy;  // the legacy file of a later row, which the first goes before
  std::string (*text)(size_t n);  // a whole file of n entries
  size_t (*loaded)(ShipState& state);
  Status (*save_one_more)(ShipState& state);
};

std::string ships_text(size_t n) {
  std::vector<ShipInfo> ships;
  for (size_t i = 0; i < n; ++i) ships.push_back(test::registered_ship("/p/" + std::to_string(i)));
  return registry_to_pretty(ships);
}

std::string schedules_text(size_t n) {
  std::vector<MemorySchedule> list;
  for (size_t i = 0; i < n; ++i) list.push_back(test::schedule_of("/p/" + std::to_string(i), "pack"));
  return schedules_to_pretty(list);
}

const DataFile kFiles[] = {
    {"hollin_ships.json", "holin/holin_ships.json", "mardolin/mardolin_ships.json", ships_text,
     [](ShipState& state) { return state.ships.lock()->size(); },
     [](ShipState& state) {
       state.ships.lock()->push_back(test::registered_ship("/p/new"));
       return state.save();
     }},
    {"hollin_schedules.json", "holin/holin_schedules.json", "mardolin/mardolin_schedules.json", schedules_text,
     [](ShipState& state) { return state.schedules.lock()->size(); },
     [](ShipState& state) {
       auto held = state.schedules.lock();
       std::vector<MemorySchedule> list = *held;
       list.push_back(test::schedule_of("/p/new", "meld"));
       Status saved = commands::persist_schedules(state, list);
       if (saved) *held = std::move(list);
       return saved;
     }},
};

// The sandbox of one case: the base folder, the app folder in it and a clock that stands still.
struct Sandbox {
  TempDir dir;
  FakeClock clock{kNow};
  ScopedClock use_clock{clock};
  DataDirs dirs{dir.path(), dir.sub("hollin")};
  std::string file(const DataFile& f) const { return dir.sub(std::string("hollin/") + f.name); }
  std::string legacy(const DataFile& f) const { return dir.sub(f.legacy); }
  std::shared_ptr<ShipState> start() const { return prepare_state(dirs); }
  // The names in the app folder that start with `prefix`.
  std::vector<std::string> names(const std::string& prefix) const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dirs.app.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

// A real folder shown as a regular file by a FUSE mount over `folder`: reading it fails with an
// I/O error. False where the test may not mount.
bool with_failing_read(const std::string& folder, const std::string& name, const std::string& scratch,
                       const std::function<void()>& run) {
  EXPECT_TRUE(fs::create_dir_all(scratch).ok());
  test::FuseMount mount(folder, {{name, scratch}});
  if (!mount.ok()) return false;
  run();
  return true;
}

// The sanitizers check each type once with a pipe of their own, which they cannot make at the
// descriptor limit: two starts elsewhere first, with descriptors to spare, meet every type of a
// start (the second replaces the first's state).
void warm_up_the_sanitizers() {
  TempDir elsewhere;
  auto state = prepare_state({elsewhere.path(), elsewhere.sub("hollin")});
  state = prepare_state({elsewhere.path(), elsewhere.sub("hollin")});
}

// Errors of the system, each made around what it names: the start (the file's load) or a save.
struct SystemError {
  const char* name;
  const char* text;  // what each save then answers
  bool at_start;
  // Runs `run` with the error in force on `path` (the data file, or the legacy file); false when
  // this machine cannot make it.
  bool (*around)(const Sandbox& box, const std::string& path, const std::function<void()>& run);
};

const SystemError kSystemErrors[] = {
    {"out of descriptors at the start", "Too many open files (os error 24)", true,
     [](const Sandbox&, const std::string&, const std::function<void()>& run) {
       warm_up_the_sanitizers();
       test::FewDescriptors none(0);
       run();
       return true;
     }},
    {"out of descriptors at a save", "Too many open files (os error 24)", false,
     [](const Sandbox&, const std::string&, const std::function<void()>& run) {
       test::FewDescriptors none(0);
       run();
       return true;
     }},
    {"no permission to read", "Permission denied (os error 13)", true,
     [](const Sandbox&, const std::string& file, const std::function<void()>& run) {
       EXPECT_EQ(::chmod(file.c_str(), 0), 0);
       test::as_plain_user(run);
       EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
       return true;
     }},
    {"a failing read", "Input/output error (os error 5)", true,
     [](const Sandbox& box, const std::string& file, const std::function<void()>& run) {
       return with_failing_read(*path::parent(file), *path::file_name(file), box.dir.sub("a folder"), run);
     }},
    {"a failing write", "File too large (os error 27)", false,
     [](const Sandbox&, const std::string&, const std::function<void()>& run) {
       test::FileSizeLimit tiny(4);
       run();
       return true;
     }},
};

TEST(DataFiles, AnErrorOfTheSystemLeavesTheFileWholeAndRefusesTheSave) {
  for (const auto& f : kFiles) {
    for (const auto& e : kSystemErrors) {
      SCOPED_TRACE(std::string(f.name) + ", " + e.name);
      Sandbox box;
      const std::string file = box.file(f);
      const std::string whole = f.text(3);
      write_text(file, whole);
      std::shared_ptr<ShipState> state;
      Status saved = ok();
      test::StderrCapture err;
      bool made = e.at_start ? e.around(box, file, [&] { state = box.start(); })
                             : (state = box.start(), e.around(box, file, [&] { saved = f.save_one_more(*state); }));
      if (!made) {
        std::printf("  (%s: not made on this machine)\n", e.name);
        continue;
      }
      if (e.at_start) {
        EXPECT_EQ(f.loaded(*state), 0u);
        saved = f.save_one_more(*state);
      }
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), e.text);
      EXPECT_EQ(read_text(file), whole);
      EXPECT_TRUE(box.names(std::string(f.name) + ".bad-").empty());
      for (const auto& line : err.lines()) EXPECT_EQ(line.find("Kept unreadable"), std::string::npos) << line;

      if (e.at_start) {
        // Refused for the whole run; the next start reads the file whole.
        EXPECT_FALSE(f.save_one_more(*state).ok());
        EXPECT_EQ(read_text(file), whole);
        EXPECT_EQ(f.loaded(*box.start()), 3u);
      } else {
        // Once the system lets it, the next save goes through.
        ASSERT_TRUE(f.save_one_more(*state).ok());
        EXPECT_EQ(f.loaded(*box.start()), f.loaded(*state));
      }
    }
  }
}

// A file the start could not read is told to the window with the system's reason, and a boot,
// which would have to save the new ship's record and schedules, is refused before any runtime
// starts: the next start finds the file whole and no ship that it does not know of.
TEST(DataFiles, AFileUnreadAtTheStartIsToldAndABootIsRefusedBeforeItsRuntime) {
  const std::string what[] = {"record", "maintenance schedules"};
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const auto& f = kFiles[i];
    for (const auto& e : kSystemErrors) {
      if (!e.at_start) continue;
      SCOPED_TRACE(std::string(f.name) + ", " + e.name);
      Sandbox box;
      const std::string file = box.file(f);
      const std::string whole = f.text(3);
      write_text(file, whole);
      std::shared_ptr<ShipState> state;
      if (!e.around(box, file, [&] { state = box.start(); })) {
        std::printf("  (%s: not made on this machine)\n", e.name);
        continue;
      }
      EXPECT_EQ(commands::list_unread_data_files(*state), nlohmann::json::array({{{"error", e.text}, {"file", file}}}));

      const std::string runtime = box.dir.sub("bin/urbit");
      test::install_fake_urbit(runtime, "mkpier\nlock\nout urbit 3.1\nsleep 600000\n");
      auto app = std::make_shared<test::RecordingApp>(state);
      Status booted = commands::boot_comet(app, *state, runtime, box.dir.sub("piers"), "zod", std::nullopt);
      ASSERT_FALSE(booted.ok());
      EXPECT_EQ(booted.error(), "Not started: hollin could not read " + file + " when it started (" + e.text +
                                    "), so the ship's " + what[i] + " cannot be saved. Start hollin again once the "
                                    "file can be read.");
      EXPECT_TRUE(state->running.lock()->empty());
      EXPECT_FALSE(fs::exists(box.dir.sub("piers/zod"))) << "a runtime started";
      EXPECT_EQ(read_text(file), whole);
      EXPECT_EQ(f.loaded(*box.start()), 3u);
    }
  }
}

// What a file is, that makes it damaged.
struct Damage {
  const char* name;
  void (*make)(const std::string& file);
  void (*check_kept)(const std::string& copy);
};

const Damage kDamage[] = {
    {"a text that does not parse", [](const std::string& file) { write_text(file, "{broken"); },
     [](const std::string& copy) { EXPECT_EQ(read_text(copy), "{broken"); }},
    {"a folder in the file's place", [](const std::string& file) { write_text(file + "/inside", "x"); },
     [](const std::string& copy) { EXPECT_EQ(read_text(copy + "/inside"), "x"); }},
};

TEST(DataFiles, OnlyADamagedFileIsKeptAsideBeforeTheFirstSave) {
  for (const auto& f : kFiles) {
    for (const auto& d : kDamage) {
      SCOPED_TRACE(std::string(f.name) + ", " + d.name);
      Sandbox box;
      const std::string file = box.file(f);
      d.make(file);
      auto state = box.start();
      EXPECT_EQ(f.loaded(*state), 0u);
      test::StderrCapture err;
      ASSERT_TRUE(f.save_one_more(*state).ok());
      const std::string copy = file + ".bad-" + std::to_string(kNow);
      d.check_kept(copy);
      EXPECT_EQ(f.loaded(*box.start()), 1u);
      ASSERT_TRUE(f.save_one_more(*state).ok());  // our own file is never kept aside
      EXPECT_EQ(box.names(std::string(f.name) + ".bad-"), (std::vector<std::string>{std::string(f.name) + ".bad-" +
                                                                                     std::to_string(kNow)}));
      std::vector<std::string> kept;
      for (const auto& line : err.lines())
        if (line.find("Kept unreadable") != std::string::npos) kept.push_back(line);
      EXPECT_EQ(kept.size(), 1u);
    }
  }
}

TEST(DataFiles, TwoSetAsidesInOneSecondKeepBothCopies) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    Sandbox box;
    const std::string file = box.file(f);
    for (const char* text : {"{first", "{second", "{third"}) {
      write_text(file, text);
      auto state = box.start();
      ASSERT_TRUE(f.save_one_more(*state).ok());
    }
    const std::string first = file + ".bad-" + std::to_string(kNow);
    EXPECT_EQ(read_text(first), "{first");
    EXPECT_EQ(read_text(first + "-1"), "{second");
    EXPECT_EQ(read_text(first + "-2"), "{third");
  }
}

std::vector<std::string> migration_lines(const test::StderrCapture& err) {
  std::vector<std::string> out;
  for (const auto& line : err.lines())
    if (line.find("migrate") != std::string::npos) out.push_back(line);
  return out;
}

// The legacy copy-forward: a copy that an error of the system kept from being made is made by the
// next start, so no save takes its place meanwhile and no later row's file goes before it; a
// damaged legacy file is passed over for the next row's.
TEST(DataFiles, ALegacyFileThatCouldNotBeCopiedIsCopiedAtTheNextStart) {
  for (const auto& f : kFiles) {
    for (const auto& e : kSystemErrors) {
      if (!e.at_start && std::string(e.name) != "a failing write") continue;
      SCOPED_TRACE(std::string(f.name) + ", " + e.name);
      Sandbox box;
      const std::string legacy = box.legacy(f);
      const std::string later = box.dir.sub(f.later_legacy);
      write_text(legacy, f.text(2));
      write_text(later, f.text(5));
      std::shared_ptr<ShipState> state;
      test::StderrCapture err;
      if (!e.around(box, legacy, [&] { state = box.start(); })) {
        std::printf("  (%s: not made on this machine)\n", e.name);
        continue;
      }
      EXPECT_FALSE(fs::exists(box.file(f)));
      EXPECT_EQ(migration_lines(err), (std::vector<std::string>{"[hollin] Failed to migrate legacy data from " +
                                                                legacy + " to " + box.file(f) + ": " + e.text}));
      Status saved = f.save_one_more(*state);
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), e.text);
      EXPECT_FALSE(fs::exists(box.file(f)));
      EXPECT_EQ(read_text(legacy), f.text(2));
      EXPECT_EQ(f.loaded(*box.start()), 2u);
    }
  }
  for (const auto& f : kFiles) {
    SCOPED_TRACE(std::string(f.name) + ", a folder in the legacy file's place");
    Sandbox box;
    write_text(box.legacy(f) + "/inside", "x");
    write_text(box.dir.sub(f.later_legacy), f.text(5));
    test::StderrCapture err;
    auto state = box.start();
    EXPECT_EQ(migration_lines(err), (std::vector<std::string>{"[hollin] Failed to migrate legacy data from " +
                                                              box.legacy(f) + " to " + box.file(f) +
                                                              ": not a regular file"}));
    EXPECT_EQ(f.loaded(*state), 5u);
    EXPECT_TRUE(f.save_one_more(*state).ok());
  }
}

}  // namespace
}  // namespace hollin::app
