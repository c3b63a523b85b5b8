// The whole command table: every name, the keys each reads (in order) with their types, whether
// the state is injected, and which commands are tasks. Nothing here runs an operation: a wrong
// value for a key ends the reading before the operation is called, and without a managed state so
// does the state's injection.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "bridge/dispatcher.h"
#include "support/test_support.h"

namespace hollin::bridge {
namespace {

using nlohmann::json;

enum class Kind { Text, OptText, OptBool, OptU32, Bytes, Schedule };

struct Key {
  const char* name;
  Kind kind;
};

struct Row {
  const char* name;
  std::vector<Key> keys;
  bool state;  // takes the managed state
  bool task = false;
};

constexpr Kind T = Kind::Text;
constexpr Kind OT = Kind::OptText;

const std::vector<Row>& expected_rows() {
  static const std::vector<Row> rows = {
      // ships
      {"boot_comet", {{"binaryPath", T}, {"pierDir", T}, {"cometName", T}, {"loomSize", OT}}, true},
      {"boot_key", {{"keyFilePath", T}, {"pierDir", T}, {"loomSize", OT}}, true, true},
      {"boot_existing", {{"pierPath", T}, {"loomSize", OT}}, true, true},
      {"download_urbit", {{"destDir", T}}, false, true},
      {"restart_ship", {{"pierPath", T}, {"loomSize", OT}}, true},
      {"stop_ship_main", {{"pierPath", T}}, true},
      {"ship_stop_jam", {{"pierPath", T}}, true},
      {"delete_ship", {{"pierPath", T}}, true},
      {"remove_ship", {{"pierPath", T}}, true},
      {"is_ship_running", {{"pierPath", T}}, true},
      {"get_running_ships", {}, true},
      {"list_unread_data_files", {}, true},
      {"send_dojo", {{"pierPath", T}, {"command", T}}, true},
      {"append_ship_log_line", {{"pierPath", T}, {"line", T}}, true},
      {"open_ship_logs_folder", {}, true},
      {"request_access_code", {{"pierPath", T}}, true},
      {"set_server_nickname", {{"pierPath", T}, {"nickname", T}}, true},
      {"get_platform_info", {}, false},
      // ship communication
      {"scry_access_code", {{"pierPath", T}}, false},
      {"scry_kelvin_version", {{"pierPath", T}}, false},
      {"scry_all_versions", {{"pierPath", T}}, false},
      {"conn_get_access_code", {{"pierPath", T}}, true},
      {"recode", {{"pierPath", T}}, true},
      {"conn_get_version", {{"pierPath", T}}, true},
      {"jam_atom", {{"data", Kind::Bytes}}, false},
      {"jam_cell", {{"headData", Kind::Bytes}, {"tailData", Kind::Bytes}}, false},
      {"jam_hoon_noun", {{"nounJson", T}}, false},
      // application
      {"fix_appimage_permissions", {}, false},
      // maintenance, runtime update, pier sizes
      {"pack_ship", {{"pierPath", T}}, true},
      {"meld_ship", {{"pierPath", T}}, true},
      {"roll_ship", {{"pierPath", T}}, true},
      {"chop_ship", {{"pierPath", T}}, true},
      {"runtime_update", {{"pierPath", T}}, true},
      {"refresh_ship_size_command", {{"pierPath", T}}, true},
      {"refresh_all_ship_sizes", {}, true},
      // schedules
      {"list_memory_schedules", {}, true},
      {"get_memory_schedule", {{"pierPath", T}, {"op", T}}, true},
      {"get_memory_schedules_for_ship", {{"pierPath", T}}, true},
      {"set_memory_schedule", {{"schedule", Kind::Schedule}}, true},
      {"clear_memory_schedule", {{"pierPath", T}, {"op", T}}, true},
      {"clear_all_memory_schedules_for_ship", {{"pierPath", T}}, true},
      // icons and sigils
      {"list_public_svg_icons", {}, false},
      {"set_ship_icon", {{"pierPath", T}, {"shipIcon", T}}, true},
      {"render_sigil",
       {{"patp", T}, {"icon", Kind::OptBool}, {"size", Kind::OptU32}, {"foreground", OT}, {"background", OT},
        {"margin", Kind::OptBool}},
       false},
  };
  return rows;
}

json good_value(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText: return "/nowhere/zod";
    case Kind::OptBool: return true;
    case Kind::OptU32: return 1;
    case Kind::Bytes: return json::array({1});
    case Kind::Schedule:
      return {{"pierPath", "/nowhere/zod"}, {"op", "pack"}, {"intervalDays", 1}, {"enabled", true}, {"startTime", "03:00"}};
  }
  return nullptr;
}

// What the reader says of a map where the kind is expected.
std::string map_detail(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText: return "invalid type: map, expected a string";
    case Kind::OptBool: return "invalid type: map, expected a boolean";
    case Kind::OptU32: return "invalid type: map, expected u32";
    case Kind::Bytes: return "invalid type: map, expected a sequence";
    case Kind::Schedule: return "";  // the schedule reader's own text
  }
  return "";
}

TEST(CommandTable, EveryCommandWithItsKeysTypesAndRun) {
  test::TempDir dir;
  auto app = std::make_shared<test::RecordingApp>(nullptr);
  Dispatcher d(app, nullptr);  // no managed state: an injection of it fails before the operation
  auto call = [&](const std::string& name, json payload) {
    std::promise<Answer> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.handle({name, std::move(payload), false}, [&](Answer a) { p.set_value(std::move(a)); }));
    return f.get();
  };

  std::set<std::string> names;
  for (const auto& row : command_table()) names.insert(std::string(row.name));
  EXPECT_EQ(command_table().size(), 44u);
  EXPECT_EQ(names.size(), command_table().size());

  for (const auto& row : expected_rows()) {
    SCOPED_TRACE(row.name);
    const CommandRow* found = d.find(row.name);
    ASSERT_NE(found, nullptr);
    names.erase(row.name);
    EXPECT_EQ(found->run == Run::Task, row.task);

    json payload = json::object();
    for (const auto& key : row.keys) {
      json wrong = payload;
      wrong[key.name] = json::object();
      Answer a = call(row.name, wrong);
      EXPECT_FALSE(a.ok);
      std::string prefix = "invalid args `" + std::string(key.name) + "` for command `" + row.name + "`: ";
      EXPECT_TRUE(a.body.starts_with(prefix)) << a.body;
      if (key.kind != Kind::Schedule) { EXPECT_EQ(a.body, prefix + map_detail(key.kind)); }
      payload[key.name] = good_value(key.kind);
    }
    if (row.state) {
      // Every key read and found good: the next thing is the state, which is not there.
      Answer a = call(row.name, payload);
      EXPECT_EQ(a, Answer::error("state not managed for field `state` on command `" + std::string(row.name) +
                                 "`. You must call `.manage()` before using this command"));
    }
  }
  EXPECT_TRUE(names.empty()) << "commands not in the expected list: " << *names.begin();
}

}  // namespace
}  // namespace hollin::bridge
