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

}  // namespace
}  // namespace hollin::bridge
