// While maintenance or a runtime update holds a pier, the lifecycle commands of that pier are
// refused through the real command table and change nothing; other piers are not affected.
#include <gtest/gtest.h>

#include "commands/maintenance/memory_helpers.h"
#include "platform/fs.h"
#include "support/bridge_harness.h"

namespace hollin {
namespace {

using nlohmann::json;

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
  pid_t pid = child->pid();
  b.state->running.lock()->push_back({pier, std::move(child.value()), 1});
  ASSERT_TRUE(commands::begin_active_memory_op(*b.state, pier).ok());

  struct Case {
    const char* command;
    json args;
  };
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
    EXPECT_EQ(b.state->find_ship(pier), rec);
    ASSERT_EQ(b.state->running.lock()->size(), 1u);
    EXPECT_EQ(b.state->running.lock()->front().child.pid(), pid);
    EXPECT_TRUE(fs::exists(pier + "/.urb"));
    EXPECT_FALSE(fs::exists(b.dir.sub("click")));  // no resources copied either
    EXPECT_EQ(test::read_text(b.state->registry_path()), registry_before);
  }
  EXPECT_TRUE(b.app->events().empty());

  // Released: the same command goes through.
  commands::finish_active_memory_op(*b.state, pier);
  EXPECT_EQ(b.call("remove_ship", {{"pierPath", pier}}), bridge::Answer::value_json("null"));
  EXPECT_FALSE(b.state->find_ship(pier));
}

}  // namespace
}  // namespace hollin
