// The readers of outside JSON (the registry file, the schedules file, the update feed's strict
// reader) against large, deep and wide texts: each refuses what passes its bounds, holds no more
// than a bounded number of bytes while it reads, and finds repeated keys among very many. Memory is
// counted through this program's own operator new.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/strict_json.h"
#include "state/memory_schedule.h"
#include "state/ship_info.h"
#include "support/allocation_hooks.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

}  // namespace

void* hollin::test::hooked_allocate(std::size_t n, std::size_t align) {
  void* p = system_allocate(n, align);
  const auto size = static_cast<long long>(malloc_usable_size(p));
  const long long now = g_live.fetch_add(size) + size;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void hollin::test::hooked_deallocate(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

namespace hollin {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One object with n keys "k0" ... "k{n-1}", each with the value 0, then `tail` before the "}".
std::string many_keys(size_t n, std::string_view tail = "") {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  out += tail;
  return out + "}";
}

struct Reader {
  const char* name;
  std::function<bool(std::string_view, std::string*)> read;  // false with the error text
};

// The registry reads through the strict reader that also reads the update feed, and passes its
// errors on as they are.
const Reader kReaders[] = {
    {"registry and update feed",
     [](std::string_view t, std::string* e) {
       auto r = registry_from_text(t);
       if (!r) *e = r.error();
       return r.ok();
     }},
    {"schedules",
     [](std::string_view t, std::string* e) {
       auto r = schedules_from_file_text(t);
       if (!r) *e = r.error();
       return r.ok();
     }},
};

// The most a reader may hold while it reads one text, beyond the text itself: a small multiple of
// the text, and never more than what its value budget allows.
constexpr long long kHeldBound = 32ll << 20;

TEST(JsonBounds, LargeDeepAndWideTextsAreRefusedWithinBoundedMemory) {
  constexpr size_t kBytes = 8u << 20;  // far below the 64 MiB cap of the data files
  struct Shape {
    const char* name;
    std::string text;
    std::string error;  // what the registry's reader says
  };
  const std::string too_many = "too many values (more than " + std::to_string(kRegistryMaxValues) + ")";
  const Shape shapes[] = {
      {"deep arrays", repeat("[", kBytes / 2) + repeat("]", kBytes / 2), "recursion limit exceeded"},
      {"deep objects", repeat("{\"a\":", kBytes / 6) + "0" + repeat("}", kBytes / 6), "recursion limit exceeded"},
      {"wide numbers", "[" + repeat("0,", kBytes / 2) + "0]", too_many},
      {"wide empty arrays", "[" + repeat("[],", kBytes / 3) + "[]]", too_many},
      {"wide empty strings", "[" + repeat("\"\",", kBytes / 3) + "\"\"]", too_many},
      {"one record of many keys", "[" + many_keys(kBytes / 11) + "]", too_many},
      {"many small records", "[" + repeat("{\"a\":0},", kBytes / 8) + "{}]", too_many},
  };
  for (const auto& shape : shapes) {
    for (const auto& reader : kReaders) {
      SCOPED_TRACE(std::string(shape.name) + ", " + reader.name);
      const long long before = g_live.load();
      g_peak.store(before);
      std::string error;
      EXPECT_FALSE(reader.read(shape.text, &error));
      const long long held = g_peak.load() - before;
      EXPECT_LE(held, kHeldBound) << error;
      EXPECT_LE(held, static_cast<long long>(shape.text.size()) * 4) << error;
      if (reader.name == kReaders[0].name) {
        EXPECT_EQ(error, shape.error);
      }
    }
  }
}

TEST(JsonBounds, RepeatedKeyAmongManyIsFound) {
  // As many distinct keys as a reader's bound allows, then the first one again: found without
  // comparing every pair.
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const size_t keys = (reader.name == kReaders[1].name ? kSchedulesMaxValues : kRegistryMaxValues) - 10;
    std::string error;
    EXPECT_FALSE(reader.read("[" + many_keys(keys, ",\"k0\":1") + "]", &error));
    EXPECT_EQ(error, "duplicate field `k0`");
  }
  // The same keys without the repeat: read, and the strict reader keeps their order.
  auto doc = parse_strict_json(many_keys(150'000));
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->size(), 150'000u);
  EXPECT_EQ(doc->begin().key(), "k0");
  EXPECT_EQ((--doc->end()).key(), "k149999");
  // Keys that differ only past a shared start, or by one byte, are told apart.
  EXPECT_TRUE(parse_strict_json(R"({"ab":1,"ba":2,"a":3,"b":4,"":5,"aa":6})").ok());
  auto dup = parse_strict_json(R"({"x":{"k":1,"j":2},"y":{"k":1,"k":2}})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `k`");
}

TEST(JsonBounds, FilesAtTheBoundReadBackWhole) {
  // Files at the bound (more ships than anyone keeps, four schedules each) read back whole.
  std::vector<ShipInfo> ships(kMaxShips);
  std::vector<MemorySchedule> schedules;
  for (size_t i = 0; i < ships.size(); ++i) {
    ships[i].name = "ship" + std::to_string(i);
    ships[i].pierPath = "/piers/" + ships[i].name;
    ships[i].status = "stopped";
    for (const char* op : {"pack", "meld", "roll", "chop"}) {
      MemorySchedule s;
      s.pierPath = ships[i].pierPath;
      s.op = op;
      s.startTime = "03:00";
      schedules.push_back(s);
    }
  }
  auto ships_back = registry_from_text(registry_to_pretty(ships));
  ASSERT_TRUE(ships_back.ok()) << ships_back.error();
  EXPECT_EQ(ships_back.value(), ships);
  auto schedules_back = schedules_from_file_text(schedules_to_pretty(schedules));
  ASSERT_TRUE(schedules_back.ok()) << schedules_back.error();
  EXPECT_EQ(schedules_back.value(), schedules);
  ASSERT_EQ(schedules.size(), kMaxSchedules);
  // One more is refused.
  schedules.push_back(schedules.front());
  auto past = schedules_from_file_text(schedules_to_pretty(schedules));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "too many values (more than 88001)");
}

}  // namespace
}  // namespace hollin
