#include "bridge/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hollin::bridge {
namespace {

using nlohmann::json;

std::string line(const std::string& text) { return json{{"line", text}}.dump(); }

// Everything waiting, batch after batch, as [name, payload] pairs.
std::vector<json> drain(EventQueue& q, size_t budget = 1 << 20) {
  std::vector<json> out;
  while (!q.empty()) {
    size_t n = 0;
    json batch = json::parse(q.take(budget, &n));
    EXPECT_EQ(batch.size(), n);
    for (auto& e : batch) out.push_back(e);
  }
  return out;
}

TEST(EventQueue, HandsOnEventsInTheOrderSent) {
  EventQueue q;
  EXPECT_EQ(q.take(100), "");
  q.push("ship-log", line("a"), "/p/zod");
  q.push("ship-ready", R"({"pier_path":"/p/zod"})");
  q.push("ship-log", line("b"), "/p/nec");
  q.push("ship-log", line("c"), "/p/zod");
  EXPECT_EQ(q.take(1 << 20),
            R"([["ship-log",{"line":"a"}],["ship-ready",{"pier_path":"/p/zod"}],)"
            R"(["ship-log",{"line":"b"}],["ship-log",{"line":"c"}]])");
  EXPECT_TRUE(q.empty());
}

// A feed that outruns the page keeps only its newest lines waiting; other feeds and other events
// keep everything, in order.
TEST(EventQueue, AFeedKeepsOnlyItsNewestLinesWaiting) {
  EventQueue q(301);
  for (int i = 0; i < 100000; ++i) {
    q.push("ship-log", line("zod " + std::to_string(i)), "/p/zod");
    if (i % 25000 == 0) q.push("ship-exited", R"({"n":)" + std::to_string(i) + "}");
    if (i < 3) q.push("ship-log", line("nec " + std::to_string(i)), "/p/nec");
    ASSERT_LE(q.size(), 301u + 3 + 4);
  }
  EXPECT_EQ(q.dropped(), 100000u - 301);
  std::vector<std::string> zod, other;
  for (const auto& e : drain(q)) {
    std::string text = e[1].contains("line") ? e[1]["line"].get<std::string>() : e[1].dump();
    (text.starts_with("zod ") ? zod : other).push_back(text);
  }
  ASSERT_EQ(zod.size(), 301u);
  for (size_t i = 0; i < zod.size(); ++i) EXPECT_EQ(zod[i], "zod " + std::to_string(100000 - 301 + i));
  EXPECT_EQ(other, (std::vector<std::string>{R"({"n":0})", "nec 0", "nec 1", "nec 2", R"({"n":25000})",
                                             R"({"n":50000})", R"({"n":75000})"}));
}

// A feed's lines wait as one run of text: however long the page takes nothing, the lines let go
// give back their text, and what waits stays within twice the text of the newest lines; each batch
// is the same text as ever, whether the page takes a whole run, part of one or several.
TEST(EventQueue, AFeedsRunHoldsTheTextOfItsNewestLinesOnly) {
  EventQueue q(301);
  // Lines of one width: "w...w 00042"
  auto wide = [](int i) {
    std::string n = std::to_string(i);
    return std::string(200, 'w') + std::string(6 - n.size(), ' ') + n;
  };
  q.push("ship-log", line(wide(0)), "/p/zod");
  const size_t one = q.text_bytes();
  for (int i = 1; i < 20000; ++i) {
    q.push("ship-log", line(wide(i)), "/p/zod");
    ASSERT_LE(q.text_bytes(), 2 * 301 * one);
  }
  std::vector<std::string> got;
  for (const auto& e : drain(q, 4096)) got.push_back(e[1]["line"]);
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got.front(), wide(20000 - 301));
  EXPECT_EQ(got.back(), wide(19999));
  EXPECT_EQ(q.text_bytes(), 0u);

  q.push("ship-log", line("a"), "/p/zod");
  q.push("ship-log", line("b"), "/p/zod");
  q.push("ship-log", line("x"), "/p/nec");
  q.push("ship-log", line("c"), "/p/zod");
  size_t n = 0;
  EXPECT_EQ(q.take(1 << 20, &n, 1), R"([["ship-log",{"line":"a"}]])");
  EXPECT_EQ(q.take(1 << 20, &n), R"([["ship-log",{"line":"b"}],["ship-log",{"line":"x"}],["ship-log",{"line":"c"}]])");
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(q.empty());
}

// The bound is on what waits: lines the page already took leave room for as many new ones.
TEST(EventQueue, TheBoundCountsWhatStillWaits) {
  EventQueue q(3);
  for (const char* t : {"1", "2", "3"}) q.push("ship-log", line(t), "/p/zod");
  size_t n = 0;
  (void)q.take(1 << 20, &n);
  EXPECT_EQ(n, 3u);
  for (const char* t : {"4", "5", "6", "7"}) q.push("ship-log", line(t), "/p/zod");
  std::vector<std::string> got;
  for (const auto& e : drain(q)) got.push_back(e[1]["line"]);
  EXPECT_EQ(got, (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(q.dropped(), 1u);
}

// A batch stays within its budget, except that one event always goes, however large.
TEST(EventQueue, ABatchStaysWithinItsBudget) {
  EventQueue q;
  const std::string big(5000, 'x');
  for (int i = 0; i < 20; ++i) q.push("ship-log", line(std::to_string(i)), "/p/zod");
  q.push("ship-log", line(big), "/p/zod");
  q.push("ship-log", line("after"), "/p/zod");
  std::vector<size_t> sizes;
  std::vector<std::string> got;
  while (!q.empty()) {
    std::string batch = q.take(200);
    sizes.push_back(batch.size());
    for (const auto& e : json::parse(batch)) got.push_back(e[1]["line"]);
  }
  for (size_t s : sizes) EXPECT_TRUE(s <= 200 || s > big.size()) << s;
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[20], big);
  EXPECT_EQ(got[21], "after");
}

// Each event that tells a newest state, flooded for two ships while the page takes nothing: one
// waits per ship (one for all downloads), with the newest payload.
TEST(EventQueue, ANewestStateWaitsOncePerSubject) {
  struct Kind {
    const char* name;
    const char* pier_key;  // none: one state for all
    const char* field;     // what changes from one event to the next
  };
  const Kind kinds[] = {
      {"download-progress", nullptr, "downloaded"},
      {"ship-ready", "pier_path", "port"},
      {"ship-code", "pier_path", "code"},
      {"ship-azimuth-name", "pier_path", "azimuth_name"},
      {"ship-nickname-updated", "pier_path", "nickname"},
      {"ship-icon-updated", "pier_path", "ship_icon"},
      {"ship-size-updated", "pierPath", "pierSizeBytes"},
  };
  auto payload = [](const Kind& k, const char* pier, int i) {
    json p = {{k.field, i}};
    if (k.pier_key != nullptr) p[k.pier_key] = pier;
    return p;
  };
  constexpr int kFlood = 1000;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EventQueue q;
    const size_t subjects = k.pier_key != nullptr ? 2 : 1;
    for (int i = 0; i < kFlood; ++i) {
      for (const char* pier : {"/p/zod", "/p/nec"}) q.push(k.name, payload(k, pier, i).dump());
      ASSERT_LE(q.size(), subjects);
    }
    std::vector<json> expected;
    for (const char* pier : {"/p/zod", "/p/nec"})
      expected.push_back(json::array({k.name, payload(k, pier, kFlood - 1)}));
    expected.resize(subjects);
    EXPECT_EQ(drain(q), expected);
    // What the page took leaves room for the next state, which waits on its own.
    q.push(k.name, payload(k, "/p/zod", kFlood).dump());
    EXPECT_EQ(drain(q), std::vector<json>{json::array({k.name, payload(k, "/p/zod", kFlood)})});
  }
}

// A newest state replaces only one sent after the last event that must arrive, and takes its place
// in line: each state reaches the page where it stood among those events, and a ship that came up,
// exited and came up again is told so. Every event that must arrive arrives, in order, however
// many come (each matters to a listener, and so does a state event that names no pier); log lines
// in between change nothing of that.
TEST(EventQueue, ANewestStateStandsWhereItStoodAmongEventsThatMustArrive) {
  const std::vector<std::pair<std::string, json>> must_arrive = {
      {"ship-exited", {{"pier_path", "/p/zod"}}},
      {"memory-schedule-updated", {{"op", "pack"}, {"pierPath", "/p/zod"}, {"success", true}}},
      {"memory-schedule-updated", {{"deletedAll", true}, {"pierPath", "/p/zod"}, {"success", true}}},
      {"memory-op-done", {{"error", nullptr}, {"op", "pack"}, {"pier_path", "/p/zod"}, {"success", true}}},
      {"runtime-update-done", {{"error", "x"}, {"pier_path", "/p/zod"}, {"success", false}}},
      {"updater-progress-1", {{"event", "Progress"}, {"data", {{"chunkLength", 1}}}}},
      {"ship-ready", json::object()},
      {"ship-size-updated", {{"pier_path", "/p/zod"}, {"pierSizeBytes", 1}}},
  };
  auto progress = [](int i) { return json{{"percent", 0.0}, {"downloaded", i}, {"total", 0}}; };
  constexpr int kFlood = 20000, kEvery = 250;
  EventQueue q;
  std::vector<json> expected;
  for (int i = 0; i < kFlood; ++i) {
    q.push("download-progress", progress(i).dump());
    q.push("ship-log", line("zod " + std::to_string(i)), "/p/zod");
    if (i % kEvery == 0) {
      auto [name, payload] = must_arrive[static_cast<size_t>(i / kEvery) % must_arrive.size()];
      payload["i"] = i;
      q.push(name, payload.dump());
      expected.push_back(json::array({"download-progress", progress(i)}));
      expected.push_back(json::array({name, payload}));
    }
    ASSERT_LE(q.size(), 301u + 2 * static_cast<size_t>(i / kEvery + 1) + 1);
  }
  expected.push_back(json::array({"download-progress", progress(kFlood - 1)}));
  std::vector<json> got;
  for (const auto& e : drain(q))
    if (e[0] != "ship-log") got.push_back(e);
  EXPECT_EQ(got, expected);

  auto ready = [](int port) { return json{{"pier_path", "/p/zod"}, {"port", port}, {"url", "u"}}; };
  q.push("ship-ready", ready(1).dump());
  q.push("ship-log", line("a"), "/p/zod");
  q.push("ship-ready", ready(2).dump());
  q.push("ship-exited", json{{"pier_path", "/p/zod"}}.dump());
  q.push("ship-ready", ready(3).dump());
  q.push("ship-ready", ready(4).dump());
  const std::vector<json> told = {
      json::array({"ship-ready", ready(2)}), json::array({"ship-log", {{"line", "a"}}}),
      json::array({"ship-exited", {{"pier_path", "/p/zod"}}}), json::array({"ship-ready", ready(4)})};
  EXPECT_EQ(drain(q), told);
}

// The self-update's progress, one message per chunk, flooded while the page takes nothing: what
// waits of a channel between two events that must arrive is one message carrying the sum of their
// chunks, in the place of the first, so the total the page adds up stays the same. Started,
// Finished and anything that is not exactly a Progress message arrive as sent.
TEST(EventQueue, UpdaterProgressWaitsAsOneSum) {
  auto progress = [](uint64_t n) { return json{{"data", {{"chunkLength", n}}}, {"event", "Progress"}}; };
  const json started = {{"data", {{"contentLength", 123}}}, {"event", "Started"}};
  const json finished = {{"event", "Finished"}};
  const json odd = {{"data", {{"chunkLength", 7}}}, {"event", "Progress"}, {"extra", 1}};
  const std::string a = "updater-progress-1", b = "updater-progress-2";
  constexpr int kFlood = 20000;
  EventQueue q;
  q.push(a, started.dump());
  uint64_t first = 0, second = 0, other_first = 0, other_second = 0;
  for (int i = 0; i < kFlood; ++i) {
    const uint64_t n = 1 + static_cast<uint64_t>(i % 7);
    (i < kFlood / 2 ? first : second) += n;
    q.push(a, progress(n).dump());
    if (i % 3 == 0) {
      q.push(b, progress(2).dump());
      (i < kFlood / 2 ? other_first : other_second) += 2;
    }
    q.push("ship-log", line(std::to_string(i)), "/p/zod");
    if (i == kFlood / 2 - 1) q.push("ship-exited", json{{"pier_path", "/p/zod"}}.dump());
    ASSERT_LE(q.size(), 301u + 7);
  }
  q.push(a, odd.dump());
  q.push(a, finished.dump());
  std::vector<json> got;
  for (const auto& e : drain(q))
    if (e[0] != "ship-log") got.push_back(e);
  const std::vector<json> expected = {
      json::array({a, started}),
      json::array({a, progress(first)}),
      json::array({b, progress(other_first)}),
      json::array({"ship-exited", {{"pier_path", "/p/zod"}}}),
      json::array({a, progress(second)}),
      json::array({b, progress(other_second)}),
      json::array({a, odd}),
      json::array({a, finished}),
  };
  EXPECT_EQ(got, expected);
  // What the page took is not added to: the next chunk waits on its own.
  q.push(a, progress(5).dump());
  q.push(a, progress(6).dump());
  EXPECT_EQ(drain(q), std::vector<json>{json::array({a, progress(11)})});
}

}  // namespace
}  // namespace hollin::bridge
