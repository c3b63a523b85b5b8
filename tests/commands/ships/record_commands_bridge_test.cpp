// The ship record, log, stop and key-boot commands reached through the real command table.
#include <gtest/gtest.h>

#include "support/bridge_harness.h"
#include "commands/ships/ship_logs.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace hollin::bridge {
namespace {

using nlohmann::json;

using test::Bridge;

// Sends one stopped ship's record through a run of commands, each called by name with JSON
// arguments, and compares the whole answer, success value or error text. The steps share one
// Bridge and its state, so order matters: the calls that need the record come before remove_ship,
// and the later ones show what is answered once it is gone.
TEST(RecordCommandsBridge, AnswersThroughTheTable) {
  Bridge b;
  ShipInfo s;
  s.name = "zod";
  s.pierPath = "/s/zod";
  s.status = "stopped";
  // The lock guard is a temporary that ends with this statement, so it is not held while the
  // commands below run.
  b.state->ships.lock()->push_back(s);

  EXPECT_EQ(b.call("get_platform_info", json::object()), Answer::value_json(R"({"os":"linux","arch":"x86_64","supported":true})"));
  EXPECT_EQ(b.call("is_ship_running", {{"pierPath", "/s/zod"}}), Answer::value_json("false"));
  EXPECT_EQ(b.call("set_server_nickname", {{"pierPath", "/s/zod"}, {"nickname", " Home "}}), Answer::value_json("null"));
  // The nickname is stored trimmed: " Home " was sent and "Home" is kept.
  EXPECT_EQ(b.state->find_ship("/s/zod")->nickname, "Home");
  EXPECT_EQ(b.call("set_server_nickname", {{"pierPath", "/s/bus"}, {"nickname", "x"}}),
            Answer::error("No server found at that path"));
  EXPECT_EQ(b.call("request_access_code", {{"pierPath", "/s/zod"}}),
            Answer::error("Ship must be running to request an access code"));
  EXPECT_EQ(b.call("send_dojo", {{"pierPath", "/s/zod"}, {"command", "+code"}}),
            Answer::error("No ship running at that path"));
  EXPECT_EQ(b.call("append_ship_log_line", {{"pierPath", "/s/zod"}, {"line", "hello\n"}}), Answer::value_json("null"));
  EXPECT_TRUE(fs::exists(b.dir.sub("data/ship-logs/") + commands::ship_log_file_name("/s/zod")));
  // Nothing listens for this pier, so the connect error reaches the caller with its system text;
  // os error 2 is ENOENT.
  EXPECT_EQ(b.call("ship_stop_jam", {{"pierPath", "/s/zod"}}),
            Answer::error("Failed to connect to conn.sock: No such file or directory (os error 2)"));
  // A null loomSize is accepted here: the answer is about the absent key file, not the argument.
  EXPECT_EQ(b.call("boot_key", {{"keyFilePath", b.dir.sub("none.key")}, {"pierDir", b.dir.path()}, {"loomSize", nullptr}}),
            Answer::error("Key file not found at " + b.dir.sub("none.key")));
  EXPECT_EQ(b.call("remove_ship", {{"pierPath", "/s/zod"}}), Answer::value_json("null"));
  EXPECT_EQ(b.call("get_running_ships", json::object()), Answer::value_json("[]"));
  // The record is already removed, yet deleting and stopping the same path still answer null
  // instead of an error.
  EXPECT_EQ(b.call("delete_ship", {{"pierPath", "/s/zod"}}), Answer::value_json("null"));
  EXPECT_EQ(b.call("stop_ship_main", {{"pierPath", "/s/zod"}}), Answer::value_json("null"));
  // The command argument is left out; only the failure is checked, not its wording.
  Answer missing = b.call("send_dojo", {{"pierPath", "/s/zod"}});
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace hollin::bridge
