// While maintenance or a runtime update holds a pier, the lifecycle commands of that pier are
// refused through the real command table and change nothing; other piers are not affected.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "commands/maintenance/memory_helpers.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/bridge_harness.h"

namespace hollin {
namespace {

using nlohmann::json;

// Sets up a registered ship, a live child and a claim on its pier, then sends each command and
// checks after every call that record, process, files and registry are as before.
TEST(LifecycleCommands, RefusedWhileMaintenanceHoldsThePier) {
  test::Bridge b;
  std::string pier = b.dir.sub("zod");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  test::write_text(b.dir.sub("zod.key"), "0w1.key");
  test::install_fake_urbit(b.dir.sub("urbit"), "lock\nwait-stdin\n");
  ShipInfo rec;
  rec.name = "zod";
  rec.pierPath = pier;
  rec.status = "running";
  rec.binaryPath = b.dir.sub("urbit");
  b.state->ships.lock()->push_back(rec);
  auto child = spawn({b.dir.sub("urbit"), pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child.ok());
  // Read before the child is moved into the running list, to tell later whether the same process
  // is still there.
  pid_t pid = child->pid();
  b.state->running.lock()->push_back({pier, std::move(child.value()), 1});
  // From here the claim is what each refusal must come from; it stays in place through the whole
  // loop.
  ASSERT_TRUE(commands::begin_active_memory_op(*b.state, pier).ok());

  struct Case {
    const char* command;
    json args;
  };
  // The two boots that make a pier get no pier path. One must build it from the folder and the
  // comet name, the other from the folder and the key file name "zod.key", and both must arrive at
  // the claimed pier.
  const std::vector<Case> cases = {
      {"restart_ship", {{"pierPath", pier}}},
      {"boot_comet", {{"binaryPath", b.dir.sub("urbit")}, {"pierDir", b.dir.path()}, {"cometName", "zod"}}},
      {"boot_existing", {{"pierPath", pier}}},
      {"boot_key", {{"keyFilePath", b.dir.sub("zod.key")}, {"pierDir", b.dir.path()}}},
      {"stop_ship_main", {{"pierPath", pier}}},
      {"remove_ship", {{"pierPath", pier}}},
      {"delete_ship", {{"pierPath", pier}}},
      {"pack_ship", {{"pierPath", pier}}},
      {"roll_ship", {{"pierPath", pier}}},
      {"runtime_update", {{"pierPath", pier}}},
  };
  const std::string registry_before = test::read_text(b.state->registry_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(b.call(c.command, c.args), bridge::Answer::error("Maintenance already running for " + pier));
    // Compares the whole record, so a status changed ahead of the refusal would show as well.
    EXPECT_EQ(b.state->find_ship(pier), rec);
    ASSERT_EQ(b.state->running.lock()->size(), 1u);
    // The same process id means that the runtime was neither stopped nor replaced.
    EXPECT_EQ(b.state->running.lock()->front().child.pid(), pid);
    EXPECT_TRUE(fs::exists(pier + "/.urb"));
    EXPECT_FALSE(fs::exists(b.dir.sub("click")));  // no resources copied either
    EXPECT_EQ(test::read_text(b.state->registry_path()), registry_before);
  }
  EXPECT_TRUE(b.app->events().empty());

  // Released: the same command goes through.
  commands::finish_active_memory_op(*b.state, pier);
  // Shows that the claim caused the refusals and not the arguments, as the same call now succeeds
  // and the record goes.
  EXPECT_EQ(b.call("remove_ship", {{"pierPath", pier}}), bridge::Answer::value_json("null"));
  EXPECT_FALSE(b.state->find_ship(pier));
}

// Every lifecycle command given another way to the claimed pier (a folder holding it and a
// name for the boots) is refused alike: no runtime is started on it and no record of it is made.
struct Spelling {
  // The folder is for the boots that build the pier path themselves, the pier text for the
  // commands that take it directly.
  std::string dir;
  std::string pier;
};

// The callback runs once the pier exists and is claimed, because it may link to or mount that very
// folder. An empty list means that the spellings could not be made here, and the caller has to
// deal with that.
void expect_refused_for_every_spelling(
    test::Bridge& b, const std::function<std::vector<Spelling>(const std::string& pier)>& spellings_of) {
  const std::string piers = b.dir.sub("piers"), pier = b.dir.sub("piers/zod");
  ASSERT_TRUE(fs::create_dir_all(pier + "/.urb").ok());
  test::install_fake_urbit(piers + "/urbit", "lock\nwait-stdin\n");
  ShipInfo rec;
  rec.name = "zod";
  rec.pierPath = pier;
  rec.status = "stopped";
  rec.binaryPath = piers + "/urbit";
  b.state->ships.lock()->push_back(rec);
  ASSERT_TRUE(b.state->save().ok());
  // The claim is made under the plain path only, so every other spelling has to be traced back to
  // it.
  ASSERT_TRUE(commands::begin_active_memory_op(*b.state, pier).ok());
  const std::string registry_before = test::read_text(b.state->registry_path());

  const std::vector<Spelling> spellings = spellings_of(pier);
  if (spellings.empty()) return;
  for (const Spelling& sp : spellings) {
    // Written anew for each spelling, so boot_key finds its key file whatever the earlier calls
    // did.
    test::write_text(b.dir.sub("zod.key"), "0w1.key");
    // Each spelling is also tried with a closing slash. The error repeats the path as the caller
    // gave it, not the path under which the claim was made.
    for (const std::string& pier_text : {sp.pier, sp.pier + "/"}) {
      SCOPED_TRACE(pier_text);
      const std::vector<std::pair<const char*, json>> calls = {
          {"boot_existing", {{"pierPath", pier_text}}},
          {"restart_ship", {{"pierPath", pier_text}}},
          {"stop_ship_main", {{"pierPath", pier_text}}},
          {"remove_ship", {{"pierPath", pier_text}}},
          {"delete_ship", {{"pierPath", pier_text}}},
          {"pack_ship", {{"pierPath", pier_text}}},
          {"chop_ship", {{"pierPath", pier_text}}},
          {"runtime_update", {{"pierPath", pier_text}}},
      };
      for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(b.call(command, args), bridge::Answer::error("Maintenance already running for " + pier_text));
      }
    }
    SCOPED_TRACE(sp.dir);
    EXPECT_EQ(b.call("boot_comet", {{"binaryPath", piers + "/urbit"}, {"pierDir", sp.dir}, {"cometName", "zod"}}),
              bridge::Answer::error("Maintenance already running for " + path::join(sp.dir, "zod")));
    EXPECT_EQ(b.call("boot_key", {{"keyFilePath", b.dir.sub("zod.key")}, {"pierDir", sp.dir}}),
              bridge::Answer::error("Maintenance already running for " + path::join(sp.dir, "zod")));
  }
  EXPECT_TRUE(b.state->running.lock()->empty());
  // A boot that took a spelling for a new pier would have added a second record.
  ASSERT_EQ(b.state->ships.lock()->size(), 1u);
  EXPECT_EQ(b.state->ships.lock()->front(), rec);
  EXPECT_EQ(test::read_text(b.state->registry_path()), registry_before);
  // A lock file in the pier would be a sign that a runtime had been started on it.
  EXPECT_FALSE(fs::exists(pier + "/.urb/lock"));
}

// Covers a dot segment, doubled and tripled slashes, a symbolic link to the parent folder and a
// step up and back down.
TEST(LifecycleCommands, RefusedForEverySpellingOfTheClaimedPier) {
  test::Bridge b;
  expect_refused_for_every_spelling(b, [&](const std::string& pier) {
    const std::string piers = *path::parent(pier);
    EXPECT_EQ(::symlink(piers.c_str(), b.dir.sub("link").c_str()), 0);
    return std::vector<Spelling>{{piers + "/.", piers + "/./zod"},
                                 {piers + "/", piers + "//zod"},
                                 {piers + "//", piers + "///zod"},
                                 {b.dir.sub("link"), b.dir.sub("link/zod")},
                                 {piers + "/../piers", piers + "/../piers/zod"}};
  });
}

// A bind mount of the claimed pier is the claimed pier: a boot there during a chop would open the
// pier under the chop.
TEST(LifecycleCommands, RefusedThroughABindMountOfTheClaimedPier) {
  test::Bridge b;
  // Built inside the callback, since the pier to be mounted does not exist yet, and declared after
  // the bridge so that it is destroyed first. Clearing the folder with the mount still in place
  // would reach the pier's files through it.
  std::optional<test::TestMount> mount;  // goes before the bridge's folder
  expect_refused_for_every_spelling(b, [&](const std::string& pier) {
    const std::string bound = b.dir.sub("bound/zod");
    EXPECT_TRUE(fs::create_dir_all(bound).ok());
    mount.emplace(test::TestMount::Kind::Bind, bound, pier);
    // Mounting can be refused, for want of rights for example; the empty list then ends the helper
    // early and the test is reported as skipped below.
    if (!mount->ok()) return std::vector<Spelling>{};
    // Neither tidying the text nor resolving links turns this path into the claimed one, so
    // comparing resolved paths is not enough to refuse it.
    return std::vector<Spelling>{{b.dir.sub("bound"), bound}};
  });
  if (!mount->ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount->error();
}

}  // namespace
}  // namespace hollin
