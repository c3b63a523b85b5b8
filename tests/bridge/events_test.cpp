/*
 * Pins the exact JSON text of event payloads, so a changed key, key order or number format fails a
 * comparison. One test dumps what the builder functions return and compares it with literals; the
 * other emits two payloads through a recording app and expects the same compact text in what was
 * recorded.
 */
#include "bridge/events.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace hollin::bridge::events {
namespace {

TEST(EventPayloads, KeysAscendingExceptDownloadProgress) {
  // Kept as text because a parsed nlohmann::json sorts its keys, so a change of order would go
  // unnoticed.
  struct Case {
    std::string written;
    std::string expected;
  };
  // Generic, since download_progress keeps percent, downloaded, total in that order, which the
  // key-sorting nlohmann::json could not.
  auto d = [](const auto& j) { return j.dump(); };
  // Both spellings, pier_path and pierPath, are expected as written. The size case is the largest
  // uint64_t, which a detour through double or a signed type would alter. 33.333336 is single
  // precision, and a total of 0 gives 0.0 instead of dividing.
  const Case cases[] = {
      {d(ship_log("a \"b\"", "/s/zod")), R"({"line":"a \"b\"","pier_path":"/s/zod"})"},
      {d(ship_log_line_only("Downloading")), R"({"line":"Downloading"})"},
      {d(ship_ready("/s/zod", 8080)), R"({"pier_path":"/s/zod","port":8080,"url":"http://localhost:8080"})"},
      {d(ship_code("lidlut", "/s/zod")), R"({"code":"lidlut","pier_path":"/s/zod"})"},
      {d(ship_exited("/s/zod")), R"({"pier_path":"/s/zod"})"},
      {d(ship_azimuth_name("~zod", "/s/zod")), R"({"azimuth_name":"~zod","pier_path":"/s/zod"})"},
      {d(ship_nickname_updated("Home", "/s/zod")), R"({"nickname":"Home","pier_path":"/s/zod"})"},
      {d(ship_icon_updated("/s/zod", "")), R"({"pier_path":"/s/zod","ship_icon":""})"},
      {d(ship_size_updated("/s/zod", 18446744073709551615ull)),
       R"({"pierPath":"/s/zod","pierSizeBytes":18446744073709551615})"},
      {d(schedule_stored("pack", "/s/zod")), R"({"op":"pack","pierPath":"/s/zod","success":true})"},
      {d(schedule_cleared("meld", "/s/zod")), R"({"deleted":true,"op":"meld","pierPath":"/s/zod","success":true})"},
      {d(schedules_cleared_all("/s/zod")), R"({"deletedAll":true,"pierPath":"/s/zod","success":true})"},
      {d(memory_op_done("/s/zod", "roll", std::nullopt)),
       R"({"error":null,"op":"roll","pier_path":"/s/zod","success":true})"},
      {d(memory_op_done("/s/zod", "chop", std::string("boom"))),
       R"({"error":"boom","op":"chop","pier_path":"/s/zod","success":false})"},
      {d(runtime_update_done("/s/zod", std::nullopt)), R"({"error":null,"pier_path":"/s/zod","success":true})"},
      {d(download_progress(download_percent(1, 3), 1, 3)),
       R"({"percent":33.333336,"downloaded":1,"total":3})"},
      {d(download_progress(download_percent(5, 0), 5, 0)), R"({"percent":0.0,"downloaded":5,"total":0})"},
      {d(download_progress(download_percent(10, 10), 10, 10)), R"({"percent":100.0,"downloaded":10,"total":10})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(EventPayloads, EmitWritesThePayloadAsBuilt) {
  test::TempDir dir;
  auto state = std::make_shared<ShipState>(dir.path());
  test::RecordingApp app(state);
  app.emit("download-progress", download_progress(50.0f, 1, 2));
  app.emit("ship-log", ship_log("x", "/p"));
  auto evs = app.events();
  // Stops here on a wrong count, before evs[0] and evs[1] are indexed.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].payload, R"({"percent":50.0,"downloaded":1,"total":2})");
  EXPECT_EQ(evs[1].payload, R"({"line":"x","pier_path":"/p"})");
}

}  // namespace
}  // namespace hollin::bridge::events
