// The boot, download and size commands reached through the real command table.
#include <gtest/gtest.h>

#include "support/bridge_harness.h"
#include "commands/channels/channel_threads.h"
#include "commands/ships/download.h"
#include "support/test_support.h"

namespace hollin::bridge {
namespace {

using nlohmann::json;

// These tests look at which channel threads are asked for; none is started.
HOLLIN_RECORD_CHANNEL_THREADS_ONLY();

using test::Bridge;

TEST(BootCommandsBridge, AnswersThroughTheTable) {
  Bridge b;
  EXPECT_EQ(b.call("boot_comet", {{"binaryPath", "/bin/true"}, {"pierDir", b.dir.path()}, {"cometName", "c"},
                                  {"loomSize", "29"}}),
            Answer::error("Invalid loom size: 29"));
  EXPECT_EQ(b.call("restart_ship", {{"pierPath", "/s/none"}}), Answer::error("No ship found at that path"));
  EXPECT_FALSE(b.call("restart_ship", {{"pierPath", "/s/none"}, {"loomSize", 31}}).ok);  // a number is no text
  EXPECT_EQ(b.call("boot_existing", {{"pierPath", b.dir.sub("missing")}}),
            Answer::error("Pier not found at " + b.dir.sub("missing")));
  EXPECT_EQ(b.call("refresh_ship_size_command", {{"pierPath", b.dir.sub("missing")}}),
            Answer::error("Pier path does not exist: " + b.dir.sub("missing")));
  EXPECT_EQ(b.call("refresh_all_ship_sizes", json::object()), Answer::value_json("null"));

  test::write_text(b.dir.sub("zod/.urb/data"), "12345");
  ShipInfo s;
  s.name = "zod";
  s.pierPath = b.dir.sub("zod");
  s.status = "stopped";
  b.state->ships.lock()->push_back(s);
  EXPECT_EQ(b.call("refresh_ship_size_command", {{"pierPath", s.pierPath}}), Answer::value_json("5"));
  // A folder that holds no `.urb` is no pier: nothing to measure.
  test::write_text(b.dir.sub("notapier/readme.txt"), "my notes");
  s.pierPath = b.dir.sub("notapier");
  b.state->ships.lock()->push_back(s);
  EXPECT_EQ(b.call("refresh_ship_size_command", {{"pierPath", s.pierPath}}),
            Answer::error("Pier not found at " + s.pierPath));
  EXPECT_EQ(b.call("boot_existing", {{"pierPath", s.pierPath}}), Answer::error("Pier not found at " + s.pierPath));
}

TEST(BootCommandsBridge, DownloadAnswersTheClientError) {
  Bridge b;
  commands::DownloadSource src = commands::download_source();
  commands::set_download_source({"http://127.0.0.1:1/install"});
  Answer a = b.call("download_urbit", {{"destDir", b.dir.path()}});
  commands::set_download_source(src);
  EXPECT_FALSE(a.ok);
}

}  // namespace
}  // namespace hollin::bridge
