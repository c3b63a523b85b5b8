// At the limit of open files: every command answers, with the system's text where it needs a
// descriptor; no data file changes or is kept aside; once descriptors are free the same calls go
// through.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/channels/channel_threads.h"
#include "commands/maintenance/schedule_store.h"
#include "platform/fs.h"
#include "support/bridge_harness.h"

namespace hollin::bridge {
namespace {

using nlohmann::json;

const std::string kTooMany = "Too many open files (os error 24)";

std::vector<std::string> kept_copies(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).find(".bad-") != std::string::npos) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

TEST(OutOfDescriptors, EachCommandAnswersTheSystemsTextAndNothingOnDiskChanges) {
  test::record_channel_threads_only();
  test::Bridge b;
  const std::string urbit = b.dir.sub("bin/urbit");
  test::install_fake_urbit(urbit);
  const std::string ships = b.dir.sub("ships");
  auto boot = [&](const char* name) {
    return b.call("boot_comet", {{"binaryPath", urbit}, {"pierDir", ships}, {"cometName", name}});
  };
  const std::string zod = ships + "/zod";
  auto schedule = [&](const char* op) {
    return b.call("set_memory_schedule",
                  {{"schedule", {{"pierPath", zod}, {"op", op}, {"intervalDays", 2}, {"enabled", true}}}});
  };
  auto nickname = [&](const char* name) {
    return b.call("set_server_nickname", {{"pierPath", zod}, {"nickname", name}});
  };

  // Everything once with descriptors to spare (the sanitizers check each type once, with a pipe
  // of their own: after this they need none).
  ASSERT_TRUE(boot("zod").ok);
  ASSERT_TRUE(test::wait_until([&] { return b.state->find_ship(zod)->runtimeVersion == "3.1"; }));
  ASSERT_TRUE(schedule("pack").ok);
  ASSERT_TRUE(nickname("one").ok);
  ASSERT_TRUE(b.call("get_running_ships", json::object()).ok);
  const std::string registry = test::read_text(b.state->registry_path());
  const std::string schedules = test::read_text(commands::schedules_path(*b.state));

  struct Call {
    const char* what;
    std::function<Answer()> call;
    std::string error;  // empty: answers a value
  };
  const std::vector<Call> at_the_limit = {
      {"a boot", [&] { return boot("nec"); }, "Failed to launch urbit: " + kTooMany},
      {"a schedule", [&] { return schedule("meld"); }, kTooMany},
      {"a nickname", [&] { return nickname("two"); }, kTooMany},
      {"the ship list", [&] { return b.call("get_running_ships", json::object()); }, ""},
  };
  {
    test::FewDescriptors none(0);
    for (const auto& c : at_the_limit) {
      SCOPED_TRACE(c.what);
      Answer a = c.call();
      EXPECT_EQ(a.ok, c.error.empty()) << a.body;
      if (!c.error.empty()) {
        EXPECT_EQ(a.body, c.error);
      }
    }
  }
  EXPECT_EQ(test::read_text(b.state->registry_path()), registry);
  EXPECT_EQ(test::read_text(commands::schedules_path(*b.state)), schedules);
  EXPECT_TRUE(kept_copies(b.state->app_data_dir()).empty());

  // Free again: the same calls go through, and what they change is saved.
  for (const auto& c : at_the_limit) {
    SCOPED_TRACE(c.what);
    Answer a = c.call();
    EXPECT_TRUE(a.ok) << a.body;
  }
  auto saved = registry_from_text(test::read_text(b.state->registry_path()));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].nickname, "two");
  auto saved_schedules = schedules_from_file_text(test::read_text(commands::schedules_path(*b.state)));
  ASSERT_TRUE(saved_schedules.ok());
  EXPECT_TRUE(std::any_of(saved_schedules->begin(), saved_schedules->end(),
                          [](const MemorySchedule& s) { return s.op == "meld" && s.intervalDays == 2; }));
  EXPECT_TRUE(kept_copies(b.state->app_data_dir()).empty());
  test::end_all_runs(*b.state);
}

}  // namespace
}  // namespace hollin::bridge
