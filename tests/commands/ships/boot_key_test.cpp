#include "commands/ships/boot_key.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/tar_gz.h"
#include "commands/ships/boot.h"
#include "commands/channels/channel_threads.h"
#include "commands/ships/download.h"
#include "platform/kill_helpers.h"
#include "http_server.h"
#include "platform/fs.h"
#include "platform/procs.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

const std::string kKey = "0wsecret.Key9x.QpL4z~7uT-hollin-test";

// The cases are shared with the page's tests, which compute the same name for the wizard.
TEST(BootKey, ShipNames) {
  auto table = nlohmann::json::parse(read_text(std::string(HOLLIN_TEST_DATA_DIR) + "/data/key_ship_names.json"));
  ASSERT_GE(table["names"].size(), 9u);
  for (const auto& c : table["names"]) {
    std::string path = c["path"];
    auto r = ship_name_from_key_file(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_EQ(r.value(), c["name"].get<std::string>()) << path;
  }
  std::vector<std::string> refused = table["refused"];
  // Not valid UTF-8, which the JSON table cannot hold.
  refused.push_back("/k/\xff\xfe.key");
  for (const auto& bad : refused) {
    auto r = ship_name_from_key_file(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Could not determine ship name from key filename");
  }
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state, dir.sub("res"));
  std::string ships = dir.sub("ships");

  Fixture() {
    // The lens fetchers that a live pier starts are not under test here.
    commands::channel_threads_recorder().start_threads = false;
    write_text(dir.sub("res/resources/click"), "#!/bin/sh\n");
    write_text(dir.sub("res/resources/nounprep"), "np");
    EXPECT_TRUE(fs::create_dir_all(ships).ok());
  }
  ~Fixture() {
    commands::channel_threads_recorder().start_threads = true;
    auto running = state->running.lock();
    for (auto& p : *running) (void)procs::force_kill_child(p.child);
  }
  std::string key_file(const std::string& name, const std::string& text) {
    write_text(dir.sub("keys/" + name), text);
    return dir.sub("keys/" + name);
  }
  // The arguments the fake runtime recorded, one a line.
  std::vector<std::string> recorded_args() {
    std::vector<std::string> out;
    std::string text = read_text(dir.sub("args"));
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == i) break;
      out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
};

bool any_cmdline_holds(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto text = fs::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    if (text && text.value().find(needle) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

bool tree_holds(const std::string& root, const std::string& needle) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return read_text(root).find(needle) != std::string::npos;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(root.c_str());
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && tree_holds(root + "/" + n, needle)) found = true;
  }
  ::closedir(d);
  return found;
}

// Descriptors of this process that are open on a memory file of a key.
std::vector<std::string> own_key_memfds() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char target[256] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).find("memfd:hollin-key") != std::string::npos)
      out.push_back(e->d_name);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(BootKey, KeyTravelsOnlyThroughAMemoryFileOfTheRuntime) {
  Fixture f;
  test::ScopedTmpDir tmp;
  test::StderrCapture err;
  // The pier-live line comes only when the test asks for it, through the runtime's stdin.
  test::install_fake_urbit(f.ships + "/urbit",
                           "record-args " + f.dir.sub("args") + "\nread-key " + f.dir.sub("seen") +
                               "\nmkpier\nlock\nout urbit 3.1\nwait-line\nout ~zod pier (" + f.ships +
                               "/zod): live\nwait-stdin\n");
  std::string key_path = f.key_file("~zod-3.key", "  \n" + kKey + "\r\n");
  ASSERT_TRUE(boot_key(f.app, *f.state, key_path, f.ships, std::string("31")).ok());
  const std::string pier = f.ships + "/zod";
  // Only the runtime holds the key now: nothing of it is left open here, nothing is on disk.
  EXPECT_TRUE(own_key_memfds().empty());

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(f.dir.sub("seen")); }));
  auto args = f.recorded_args();
  ASSERT_EQ(args.size(), 10u);
  std::string key_file = args[4];
  EXPECT_EQ(key_file.rfind("/dev/fd/", 0), 0u) << key_file;
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-w", "zod", "-k", key_file, "-c", pier, "--loom", "31", "-t"}));
  EXPECT_EQ(args[0], f.ships + "/urbit");
  // The runtime read the trimmed key from a memory file it inherited.
  EXPECT_EQ(read_text(f.dir.sub("seen")), kKey + "\n" + key_file + "\n/memfd:hollin-key (deleted)\n");
  EXPECT_FALSE(tree_holds(tmp.path(), kKey));

  pid_t pid;
  {
    auto running = f.state->running.lock();
    ASSERT_EQ(running->size(), 1u);
    pid = running->front().child.pid();
  }
  EXPECT_FALSE(fs::read_file("/proc/" + std::to_string(pid) + "/cmdline")->find(kKey) != std::string::npos);
  EXPECT_FALSE(any_cmdline_holds(kKey));

  auto list = *f.state->ships.lock();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "zod");
  EXPECT_EQ(list[0].pierPath, pier);
  EXPECT_EQ(list[0].status, "booting");
  EXPECT_EQ(list[0].pid, std::optional<uint32_t>(static_cast<uint32_t>(pid)));
  EXPECT_EQ(list[0].binaryPath, f.ships + "/urbit");
  EXPECT_EQ(list[0].loomSize, std::optional<std::string>("31"));

  ASSERT_TRUE(f.state->stdin_senders.lock()->front().sender.send("go").ok());
  ASSERT_TRUE(f.app->wait_for([](const std::vector<test::RecordedEvent>& evs) {
    for (auto& e : evs)
      if (e.payload.find("): live") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(procs::is_runtime_of_pier(static_cast<uint64_t>(pid), pier));

  // Nothing the program wrote or said keeps the key.
  for (const auto& e : f.app->events()) EXPECT_EQ(e.payload.find(kKey), std::string::npos) << e.payload;
  for (const auto& l : err.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  EXPECT_FALSE(tree_holds(f.dir.sub("data"), kKey));
  EXPECT_FALSE(tree_holds(pier, kKey));
  EXPECT_FALSE(tree_holds(tmp.path(), kKey));
  // The resources land beside the new pier.
  EXPECT_EQ(read_text(f.ships + "/nounprep"), "np");
  EXPECT_TRUE(fs::exists(f.ships + "/click"));
}

TEST(BootKey, ARuntimeThatExitsEarlyStillGotTheKey) {
  Fixture f;
  test::ScopedTmpDir tmp;
  test::install_fake_urbit(f.ships + "/urbit",
                           "record-args " + f.dir.sub("args") + "\nread-key " + f.dir.sub("seen") + "\nexit 3\n");
  ASSERT_TRUE(boot_key(f.app, *f.state, f.key_file("zod.key", kKey), f.ships, std::nullopt).ok());
  ASSERT_TRUE(f.app->wait_for_event("ship-exited"));
  auto args = f.recorded_args();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[7], "-t");
  EXPECT_EQ(read_text(f.dir.sub("seen")), kKey + "\n" + args[4] + "\n/memfd:hollin-key (deleted)\n");
  EXPECT_TRUE(own_key_memfds().empty());
  EXPECT_FALSE(tree_holds(tmp.path(), kKey));
}

TEST(BootKey, Refusals) {
  struct Case {
    std::string name;
    std::function<std::string(Fixture&)> key;  // makes the key file, gives its path
    std::string pier_dir_rel;                  // under the fixture's folder
    std::optional<std::string> loom;
    std::string error;                         // "{dir}" stands for the fixture's folder
  };
  auto key = [](std::string name, std::string text) {
    return [=](Fixture& f) { return f.key_file(name, text); };
  };
  // A key path made by `make` in place of a file.
  auto special = [](std::function<void(const std::string&)> make) {
    return [=](Fixture& f) {
      (void)fs::create_dir_all(f.dir.sub("keys"));
      make(f.dir.sub("keys/zod.key"));
      return f.dir.sub("keys/zod.key");
    };
  };
  const std::vector<Case> cases = {
      {"bad loom", key("zod.key", kKey), "ships", std::string("29"), "Invalid loom size: 29"},
      {"no key file, no pier dir", [](Fixture& f) { return f.dir.sub("keys/none.key"); }, "nowhere", std::nullopt,
       "Key file not found at {dir}/keys/none.key"},
      {"no pier dir", key("zod.key", kKey), "nowhere", std::nullopt, "Pier directory not found at {dir}/nowhere"},
      {"key is a folder", [](Fixture& f) { (void)fs::create_dir_all(f.dir.sub("keys/zod.key")); return f.dir.sub("keys/zod.key"); },
       "ships", std::nullopt, "Failed to read key file: Is a directory (os error 21)"},
      {"key not UTF-8", key("zod.key", "\xff\xfe"), "ships", std::nullopt,
       "Failed to read key file: stream did not contain valid UTF-8"},
      // Without a writer, an open that waited for one would never return.
      {"key is a FIFO", special([](const std::string& p) { ::mkfifo(p.c_str(), 0600); }), "ships", std::nullopt,
       "Failed to read key file: not a regular file"},
      {"key is an endless device", special([](const std::string& p) { (void)::symlink("/dev/zero", p.c_str()); }),
       "ships", std::nullopt, "Failed to read key file: not a regular file"},
      {"key file too large", key("zod.key", std::string(64 * 1024 + 1, 'k')), "ships", std::nullopt,
       "Failed to read key file: larger than 65536 bytes"},
      {"blank key", key("zod.key", " \n\t\r\n"), "ships", std::nullopt, "Key file is empty"},
      {"empty name", key("~.key", kKey), "ships", std::nullopt,
       "Pier already exists at {dir}/ships/. Use 'Boot Existing Ship' to resume it."},
      {"pier exists", [](Fixture& f) { (void)fs::create_dir_all(f.ships + "/zod"); return f.key_file("zod.key", kKey); },
       "ships", std::nullopt, "Pier already exists at {dir}/ships/zod. Use 'Boot Existing Ship' to resume it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string key_path = c.key(f);
    auto r = boot_key(f.app, *f.state, key_path, f.dir.sub(c.pier_dir_rel), c.loom);
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, f.dir.path());
    EXPECT_EQ(r.error(), want);
    EXPECT_TRUE(f.state->ships.lock()->empty());
    EXPECT_TRUE(f.state->running.lock()->empty());
    EXPECT_EQ(r.error().find(kKey), std::string::npos);
    // The resources were copied once the pier folder was found.
    bool copied = c.name != "bad loom" && c.pier_dir_rel == "ships" && c.name.rfind("no ", 0) != 0;
    EXPECT_EQ(fs::exists(f.ships + "/nounprep"), copied);
  }
}

// A registry that holds as many ships as it may: a new ship is refused before anything is copied
// or started.
TEST(BootKey, AFullShipListIsRefusedBeforeAnythingIsCopied) {
  Fixture f;
  {
    auto list = f.state->ships.lock();
    for (size_t i = 0; i < kMaxShips; ++i)
      list->push_back(commands::blank_record("ship" + std::to_string(i), f.ships + "/ship" + std::to_string(i), "/u"));
  }
  auto r = boot_key(f.app, *f.state, f.key_file("zod.key", kKey), f.ships, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ship_list_full_text());
  EXPECT_FALSE(fs::exists(f.ships + "/nounprep"));
  EXPECT_FALSE(fs::exists(f.ships + "/zod"));
  EXPECT_TRUE(f.state->running.lock()->empty());
  EXPECT_FALSE(fs::exists(f.state->registry_path()));
}

// A ship list or schedules file that the start could not read takes no new ship's record or
// schedules: refused before anything is copied or started.
TEST(BootKey, AFileUnreadAtTheStartIsRefusedBeforeAnythingIsCopied) {
  for (const char* file : {"hollin_ships.json", "hollin_schedules.json"}) {
    SCOPED_TRACE(file);
    Fixture f;
    const std::string path = f.dir.sub(std::string("data/") + file);
    f.state->data_files.found_unreachable(path, "Input/output error (os error 5)");
    auto r = boot_key(f.app, *f.state, f.key_file("zod.key", kKey), f.ships, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), unread_file_refusal(path, "Input/output error (os error 5)",
                                             std::string(file) == "hollin_ships.json" ? "record" : "maintenance schedules"));
    EXPECT_FALSE(fs::exists(f.ships + "/nounprep"));
    EXPECT_FALSE(fs::exists(f.ships + "/zod"));
    EXPECT_TRUE(f.state->running.lock()->empty());
  }
}

TEST(BootKey, AlreadyRunningComesBeforeThePierFolder) {
  Fixture f;
  std::string pier = f.ships + "/zod";
  ASSERT_TRUE(fs::create_dir_all(pier).ok());
  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child.ok());
  f.state->running.lock()->push_back({pier, std::move(child.value()), 1});
  auto r = boot_key(f.app, *f.state, f.key_file("~zod-1.key", kKey), f.ships, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "zod is already running");
}

// A boot that would make a new ship (the wizard's comet, a key file) where a ship that has been up
// has its pier, which is not there now (moved away, on a disk that is not mounted), is refused with
// a text that names the ship and what to do: nothing is started, made or written. A record that was
// never up keeps the boots as they were: the comet goes on under it, the key file's ship replaces it
// with a blank record, so an old runtime path or version never passes for the new ship's.
TEST(NewShip, NeverBootedInThePlaceOfAShipThatHasBeenUp) {
  enum class Boot { Comet, KeyFile };
  enum class Place { Missing, EmptyFolder };
  struct Row {
    const char* name;
    bool up;
    std::string spelled;  // after the record's pier path
  };
  const std::vector<Row> rows = {{"never up", false, ""},
                                 {"up", true, ""},
                                 {"up, under another spelling of the place", true, "/"}};
  for (Boot boot : {Boot::Comet, Boot::KeyFile}) {
    for (Place place : {Place::Missing, Place::EmptyFolder}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(boot == Boot::Comet ? "comet" : "key file") + "/" +
                     (place == Place::Missing ? "missing" : "empty folder") + "/" + row.name);
        Fixture f;
        const std::string pier = f.ships + "/zod", urbit = f.ships + "/urbit", args = f.dir.sub("args");
        if (place == Place::EmptyFolder) ASSERT_TRUE(fs::create_dir_all(pier).ok());
        ShipInfo old = blank_record("zod", pier + row.spelled, "/gone/urbit");
        old.status = "stopped";
        old.runtimeVersion = "2.0";
        if (row.up) {
          old.nickname = "My main ship";
          old.azimuthName = "~zod";
          old.accessCode = "lidlut-tabwed-pillex-ridrup";
        }
        f.state->ships.lock()->push_back(old);
        test::install_fake_urbit(urbit, "record-args " + args + "\nwait-stdin\n");

        Status r = boot == Boot::Comet ? boot_comet(f.app, *f.state, urbit, f.ships, "zod", std::nullopt)
                                       : boot_key(f.app, *f.state, f.key_file("zod.key", kKey), f.ships, std::nullopt);
        if (!row.up) {
          if (boot == Boot::KeyFile && place == Place::EmptyFolder) {
            EXPECT_EQ(r.ok() ? "<no error>" : r.error(), "Pier already exists at " + pier + ". Use 'Boot Existing Ship' to resume it.");
            continue;
          }
          ASSERT_TRUE(r.ok()) << r.error();
          ASSERT_TRUE(test::wait_until([&] { return fs::exists(args); }));
          const auto ships = *f.state->ships.lock();
          ASSERT_EQ(ships.size(), 1u);
          EXPECT_EQ(ships[0].status, "booting");
          if (boot == Boot::KeyFile) {
            EXPECT_EQ(ships[0].binaryPath, urbit);
            EXPECT_EQ(ships[0].runtimeVersion, "");
          } else {
            EXPECT_EQ(ships[0].runtimeVersion, "2.0");
          }
          continue;
        }
        const std::string what = boot == Boot::Comet ? "comet" : "ship";
        EXPECT_EQ(r.ok() ? "<no error>" : r.error(), pier + " is the pier of My main ship, which is not there now. Remove My main "
                                              "ship from the list to boot a new " + what + " there.");
        EXPECT_FALSE(fs::exists(args)) << "a runtime was started";
        struct stat st{};
        if (place == Place::Missing) EXPECT_NE(::lstat(pier.c_str(), &st), 0) << "something was made there";
        if (place == Place::EmptyFolder) EXPECT_TRUE(std::filesystem::is_empty(pier)) << "something was made there";
        EXPECT_FALSE(fs::exists(f.ships + "/click")) << "the resources were copied";
        EXPECT_EQ(*f.state->ships.lock(), std::vector<ShipInfo>{old}) << "the record as it was";
        EXPECT_FALSE(fs::exists(f.state->registry_path())) << "the registry was written";
        EXPECT_TRUE(f.state->running.lock()->empty());
        EXPECT_TRUE(f.state->schedules.lock()->empty());
        EXPECT_TRUE(f.app->events().empty());
      }
    }
  }
}

TEST(BootKey, DownloadsTheRuntimeIntoThePierFolder) {
  Fixture f;
  test::HttpServer server{test::Tls::On};
  auto runtime = fs::read_file(test::fake_urbit_binary());
  ASSERT_TRUE(runtime.ok());
  server.route("/latest", test::HttpReply::text(200, test::make_tar({{"urbit", runtime.value()}})));
  DownloadSource src;
  src.url = server.url("/latest");
  src.ca_file = server.ca_file();
  set_download_source(src);
  write_text(f.ships + "/urbit.script", "record-args " + f.dir.sub("args") + "\nwait-stdin\n");

  auto r = boot_key(f.app, *f.state, f.key_file("~zod.key", kKey), f.ships, std::nullopt);
  set_download_source(default_download_source());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(test::wait_until([&] { return read_text(f.dir.sub("args")).find("\n\n") != std::string::npos; }));
  EXPECT_EQ(f.recorded_args().at(0), f.ships + "/urbit");
  std::vector<std::string> lines;
  for (const auto& e : f.app->events_named("ship-log")) {
    EXPECT_EQ(e.json().at("pier_path"), f.ships + "/zod");
    lines.push_back(e.json().at("line"));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[hollin] urbit binary not found in " + f.ships + ", downloading for linux/x86_64\u2026");
  EXPECT_EQ(lines[1], "[hollin] urbit binary downloaded and ready.");
}

}  // namespace
}  // namespace hollin::commands
