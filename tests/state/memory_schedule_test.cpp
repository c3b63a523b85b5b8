/*
 * Pins the JSON forms of a memory schedule from both sides, the writers and the readers. Writer
 * tests compare whole strings, so key order, spacing, escapes and explicit nulls are part of the
 * contract. Reader tests feed object and array records through two entries, one taking raw text
 * and one taking an already parsed value, and expect the same result or the same error text from
 * both. Faults that exist only in the text, such as repeated keys, are tried on the text readers
 * alone. The file reader builds on the same record rules and gives either the complete list or an
 * error.
 */
#include "state/memory_schedule.h"

#include <gtest/gtest.h>

namespace hollin {
namespace {

// The four values left unset (last run, last status, last error, running) show up in the expected
// texts as null, null, null and false, so the writer tests also pin the defaults of the struct.
MemorySchedule sample() {
  MemorySchedule s;
  s.pierPath = "/home/u/piers/zod";
  s.op = "pack";
  s.intervalDays = 7;
  s.enabled = true;
  s.startTime = "03:00";
  s.nextRunAt = 1'700'000'000;
  return s;
}

// The whole input must be one of the four words once case is folded. Nothing is trimmed and no
// prefix is enough: "PACK" gives "pack", while "pack " and "packs" give no value. The broken UTF-8
// in "p\xff" also gives none.
TEST(NormalizeOp, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"pack", "pack"}, {"PACK", "pack"}, {"Pack", "pack"}, {"Meld", "meld"}, {"ROLL", "roll"},
      {"chop", "chop"}, {"pack ", {}},    {" pack", {}},    {"packs", {}},    {"", {}},
      {"trim", {}},     {"p\xff", {}},
      // Full Unicode mapping: KELVIN SIGN lower-cases to an ASCII k.
      {"PAC\xe2\x84\xaa", "pack"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_op(c.in), c.out) << c.in;
}

// Unset optionals are written as null and not left out, so a record has the same ten keys whatever
// its state.
TEST(ScheduleWriters, CompactForm) {
  EXPECT_EQ(schedule_to_compact(sample()),
            R"({"pierPath":"/home/u/piers/zod","op":"pack","intervalDays":7,"enabled":true,"startTime":"03:00",)"
            R"("lastRunAt":null,"nextRunAt":1700000000,"lastStatus":null,"lastError":null,"running":false})");
  EXPECT_EQ(schedules_to_compact({}), "[]");
}

// The expected text has two-space indents, one space after a colon and no newline after the last
// bracket. An empty list stays "[]" on one line.
TEST(ScheduleWriters, PrettyFileLayout) {
  EXPECT_EQ(schedules_to_pretty({}), "[]");
  MemorySchedule b = sample();
  b.op = "meld";
  b.pierPath = "/p/\"q\"\\\xc3\xa9\x01";
  b.lastRunAt = -5;
  // sample() sets this value, so it is cleared here to show null in the second record, while
  // lastRunAt shows that a negative time is written as a plain number.
  b.nextRunAt.reset();
  b.lastStatus = "error";
  b.lastError = "line\nbreak";
  b.running = true;
  b.enabled = false;
  const std::string want =
      "[\n"
      "  {\n"
      "    \"pierPath\": \"/home/u/piers/zod\",\n"
      "    \"op\": \"pack\",\n"
      "    \"intervalDays\": 7,\n"
      "    \"enabled\": true,\n"
      "    \"startTime\": \"03:00\",\n"
      "    \"lastRunAt\": null,\n"
      "    \"nextRunAt\": 1700000000,\n"
      "    \"lastStatus\": null,\n"
      "    \"lastError\": null,\n"
      "    \"running\": false\n"
      "  },\n"
      "  {\n"
      "    \"pierPath\": \"/p/\\\"q\\\"\\\\\xc3\xa9\\u0001\",\n"
      "    \"op\": \"meld\",\n"
      "    \"intervalDays\": 7,\n"
      "    \"enabled\": false,\n"
      "    \"startTime\": \"03:00\",\n"
      "    \"lastRunAt\": -5,\n"
      "    \"nextRunAt\": null,\n"
      "    \"lastStatus\": \"error\",\n"
      "    \"lastError\": \"line\\nbreak\",\n"
      "    \"running\": true\n"
      "  }\n"
      "]";
  EXPECT_EQ(schedules_to_pretty({sample(), b}), want);
  // The file reads back as what was written.
  auto back = schedules_from_file_text(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), (std::vector<MemorySchedule>{sample(), b}));
}

// The first four values are required and the rest may be absent, in an array by stopping early and
// in an object by omitting the key. The reader stores what it finds without judging it: "PACK" is
// not lower-cased, and "4:5" or "x" passes as a start time.
TEST(ScheduleReader, AcceptedForms) {
  struct Case {
    const char* name;
    const char* json;
    MemorySchedule want;
  };
  // Fields not set here keep the defaults of the struct, so comparing with this value proves that
  // the reader fills absent fields with the same defaults.
  MemorySchedule four;
  four.pierPath = "/p";
  four.op = "PACK";
  four.intervalDays = 2;
  four.enabled = false;
  MemorySchedule full = four;
  full.startTime = "4:5";
  full.lastRunAt = -1;
  // The largest signed 64-bit value must survive exactly; a detour through a double would round
  // it.
  full.nextRunAt = 9'223'372'036'854'775'807;
  full.lastStatus = "waiting";
  full.lastError = "e";
  full.running = true;
  // An explicit null equals an absent value for the optional fields. The array case stops after
  // eight values, so lastError and running come from the defaults.
  MemorySchedule nulls = four;
  nulls.startTime = "x";
  Case cases[] = {
      {"array of four", R"(["/p","PACK",2,false])", four},
      {"array of ten", R"(["/p","PACK",2,false,"4:5",-1,9223372036854775807,"waiting","e",true])", full},
      {"array with nulls", R"(["/p","PACK",2,false,"x",null,null,null])", nulls},
      {"object, extra keys skipped", R"({"uiOpen":{"a":[1,2]},"enabled":false,"op":"PACK","pierPath":"/p","intervalDays":2})",
       four},
      {"object with nulls", R"({"pierPath":"/p","op":"PACK","intervalDays":2,"enabled":false,"startTime":"x",)"
                            R"("lastRunAt":null,"nextRunAt":null,"lastStatus":null,"lastError":null})",
       nulls},
  };
  // Each record goes through both entries, which keeps the text reader and the reader of parsed
  // values from drifting apart.
  for (const auto& c : cases) {
    auto from_text = schedule_from_json_text(c.json);
    ASSERT_TRUE(from_text.ok()) << c.name << ": " << from_text.error();
    EXPECT_EQ(from_text.value(), c.want) << c.name;
    auto from_value = schedule_from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(from_value.ok()) << c.name << ": " << from_value.error();
    EXPECT_EQ(from_value.value(), c.want) << c.name;
  }
}

// Values are checked in order and the first fault wins: ["/p","pack",1.5] is also too short, yet
// the error is about the fraction. With several fields missing, the one earliest in the struct is
// named, so a record lacking both pierPath and op reports pierPath. A number of the right kind but
// out of range is an "invalid value" (4294967296 is one past the u32 maximum), while 7.0 is an
// "invalid type" even though it is whole.
TEST(ScheduleReader, Errors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(["/p","pack",1])", "invalid length 3, expected struct MemorySchedule with 10 elements"},
      {R"([])", "invalid length 0, expected struct MemorySchedule with 10 elements"},
      {R"(["/p","pack",1,true,"03:00",null,null,null,null,false,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"(["/p","pack",1.5])", "invalid type: floating point `1.5`, expected u32"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":7.0,"enabled":true})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":-1,"enabled":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":4294967296,"enabled":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"lastRunAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"pierPath":null,"op":"pack","intervalDays":1,"enabled":true})", "invalid type: null, expected a string"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"startTime":null})",
       "invalid type: null, expected a string"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"running":null})",
       "invalid type: null, expected a boolean"},
      {R"({"pierPath":"/p","op":7,"intervalDays":1,"enabled":true})", "invalid type: integer `7`, expected a string"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":"1","enabled":true})",
       "invalid type: string \"1\", expected u32"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"lastError":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1})", "missing field `enabled`"},
      {R"({"enabled":true,"intervalDays":1})", "missing field `pierPath`"},
      {R"({"pierPath":"/p","enabled":true})", "missing field `op`"},
      {R"("pack")", "invalid type: string \"pack\", expected struct MemorySchedule"},
      {R"(null)", "invalid type: null, expected struct MemorySchedule"},
      {R"(12)", "invalid type: integer `12`, expected struct MemorySchedule"},
  };
  for (const auto& c : cases) {
    auto r = schedule_from_json_text(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
    auto v = schedule_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(v.ok()) << c.json;
    EXPECT_EQ(v.error(), c.error) << c.json;
  }
}

// Only the text entry is tried, because a parsed nlohmann object holds one value per key and the
// repeat is already gone. Unknown keys are skipped but still may not repeat, as the "ui" case
// shows.
TEST(ScheduleReader, DuplicateKeysSeenInDocumentOrder) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"pierPath":"/p","op":"pack","op":"meld","intervalDays":1,"enabled":true})", "duplicate field `op`"},
      {R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"ui":1,"ui":2})", "duplicate field `ui`"},
      // The earlier fault is the one reported.
      {R"({"pierPath":"/p","op":5,"op":"pack","intervalDays":1,"enabled":true})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = schedule_from_json_text(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// One bad record fails the complete read, so a caller is not handed a partial list. The bad texts
// include a single object without its array, text after the array, invalid UTF-8 and a repeated
// key.
TEST(SchedulesFile, WholeFileOrNothing) {
  const char* bad[] = {
      "not json",
      R"({"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true})",
      R"([{"pierPath":"/p","op":"pack","intervalDays":1}])",
      R"([["/p","pack",1,true,"03:00",null,null,null,null,false,1]])",
      R"([["/p","pack",1,true]] x)",
      "[[\"/p\xff\",\"pack\",1,true]]",
      R"([{"pierPath":"/p","op":"pack","intervalDays":1,"enabled":true,"enabled":true}])",
  };
  for (const char* text : bad) EXPECT_FALSE(schedules_from_file_text(text).ok()) << text;
  // The nesting sits under an unknown key, so skipping a value has to respect the depth limit too.
  // 100000 levels must end in an error and not exhaust the stack.
  const std::string deep = "[{\"pierPath\":\"/p\",\"op\":\"pack\",\"intervalDays\":1,\"enabled\":true,\"ui\":" +
                           std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_EQ(schedules_from_file_text(deep).error(), "recursion limit exceeded");
  // White space around the array is fine, and one file may mix array and object records. The
  // reader also takes the unknown op "x" and an interval of 0, so code using the list cannot
  // assume either was checked here.
  auto good = schedules_from_file_text(" \n[[\"/p\",\"pack\",1,true], {\"pierPath\":\"/q\",\"op\":\"x\","
                                       "\"intervalDays\":0,\"enabled\":false}]\n ");
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good.value().size(), 2u);
  EXPECT_EQ(good.value()[1].op, "x");
  EXPECT_EQ(schedules_from_file_text("[]").value().size(), 0u);
}

}  // namespace
}  // namespace hollin
