/*
 * Pins the JSON form of the ship registry: the exact bytes the writers give, and which texts the
 * reader takes or refuses. A list written by the pretty writer must read back equal, including the
 * largest sizes and unset values. The read tests then vary one minimal valid record at a time, so
 * that a refusal can be traced to the added piece.
 */
#include <gtest/gtest.h>

#include "state/ship_info.h"

namespace hollin {
namespace {

// The pid is 0 and not unset, so the layout test proves that zero is written as 0 while the unset
// numbers are written as null.
ShipInfo sample() {
  ShipInfo s;
  s.name = "zod";
  s.nickname = "caf\u00e9";
  s.pierPath = "/home/u/zod";
  s.url = "http://localhost:8080";
  s.accessCode = "lidlut-tabwed";
  s.status = "running";
  s.binaryPath = "/home/u/urbit";
  s.pid = 0;
  s.loopbackPort = 12321;
  s.runtimeVersion = "3.1";
  s.loomSize = "31";
  return s;
}

// The first record is compared in full. The second is checked only by its opening lines, for the
// comma between records and the escaped quote and newline in its name, and then by the last six
// bytes of the text, which allow no newline at the end.
TEST(Registry, PrettyLayoutByteForByte) {
  EXPECT_EQ(registry_to_pretty({}), "[]");
  const std::string want =
      "[\n"
      "  {\n"
      "    \"name\": \"zod\",\n"
      "    \"nickname\": \"caf\u00e9\",\n"
      "    \"azimuthName\": \"\",\n"
      "    \"shipIcon\": \"\",\n"
      "    \"pierPath\": \"/home/u/zod\",\n"
      "    \"url\": \"http://localhost:8080\",\n"
      "    \"accessCode\": \"lidlut-tabwed\",\n"
      "    \"status\": \"running\",\n"
      "    \"binaryPath\": \"/home/u/urbit\",\n"
      "    \"pid\": 0,\n"
      "    \"loopbackPort\": 12321,\n"
      "    \"pierSizeBytes\": null,\n"
      "    \"runtimeVersion\": \"3.1\",\n"
      "    \"zuseVersion\": \"\",\n"
      "    \"nextRev\": null,\n"
      "    \"connPort\": null,\n"
      "    \"loomSize\": \"31\"\n"
      "  },\n"
      "  {\n"
      "    \"name\": \"b\\\"q\\n\",\n";
  ShipInfo second;
  second.name = "b\"q\n";
  std::string text = registry_to_pretty({sample(), second});
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n]");
}

// loomSize is the one text field that may be unset, so an empty ship writes null for it and "" for
// the other texts.
TEST(Registry, CompactLayout) {
  EXPECT_EQ(ship_to_compact(ShipInfo{}),
            "{\"name\":\"\",\"nickname\":\"\",\"azimuthName\":\"\",\"shipIcon\":\"\",\"pierPath\":\"\",\"url\":\"\","
            "\"accessCode\":\"\",\"status\":\"\",\"binaryPath\":\"\",\"pid\":null,\"loopbackPort\":null,"
            "\"pierSizeBytes\":null,\"runtimeVersion\":\"\",\"zuseVersion\":\"\",\"nextRev\":null,\"connPort\":null,"
            "\"loomSize\":null}");
  EXPECT_EQ(ships_to_compact({}), "[]");
}

TEST(Registry, RoundTrip) {
  std::vector<ShipInfo> list = {sample(), ShipInfo{}};
  // The largest unsigned 64-bit value fits neither a signed integer nor, exactly, a double, so it
  // shows that the number stays unsigned both ways.
  list[1].pierSizeBytes = 18446744073709551615ULL;
  auto back = registry_from_text(registry_to_pretty(list));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), list);
}

// These six keys are the ones a record must have; the others fall back to defaults.
const char* kMin = R"("name":"z","pierPath":"/p","url":"","accessCode":"","status":"stopped","binaryPath":"/b")";

// The extra text lands directly after the last value of kMin, so it has to begin with its own
// comma.
std::string rec(const std::string& extra) { return std::string("[{") + kMin + extra + "}]"; }

// Number limits are tested in pairs at the edge: port 65535 passes and 65536 fails, and likewise
// for the 32-bit pid and the 64-bit size. 1.0 and 1e2 are refused although their values are whole.
// An array record needs at least the ten values up to pid and takes at most 17, one per field.
TEST(Registry, ReadRules) {
  struct Case { std::string text; bool ok; const char* what; };
  const std::vector<Case> cases = {
      {"[]", true, "empty"},
      {"  [] \n\t", true, "white space around"},
      {"[] x", false, "text after the array"},
      {"[][]", false, "second value"},
      {rec(""), true, "defaults"},
      {rec(R"(,"extra":{"a":[1,2]})"), true, "unknown key skipped"},
      {rec(R"(,"nickname":null)"), false, "null in a defaulted text"},
      {rec(R"(,"name":"again")"), false, "duplicate key"},
      {R"([{"name":"z","pierPath":"/p","accessCode":"","status":"","binaryPath":""}])", false, "missing url"},
      {rec(R"(,"loopbackPort":65535)"), true, "port max"},
      {rec(R"(,"loopbackPort":65536)"), false, "port over"},
      {rec(R"(,"pid":-1)"), false, "negative pid"},
      {rec(R"(,"pid":4294967295)"), true, "pid max"},
      {rec(R"(,"pid":4294967296)"), false, "pid over"},
      {rec(R"(,"pid":1.0)"), false, "fraction"},
      {rec(R"(,"pid":1e2)"), false, "exponent"},
      {rec(R"(,"pid":"1")"), false, "pid as text"},
      {rec(R"(,"pierSizeBytes":18446744073709551615)"), true, "u64 max"},
      {rec(R"(,"pierSizeBytes":18446744073709551616)"), false, "u64 over"},
      {rec(R"(,"Name":"x")"), true, "keys are case sensitive (skipped)"},
      {R"([["z","","","","/p","","","stopped","/b",null]])", true, "array form, ten values"},
      {R"([["z","","","","/p","","","stopped","/b"]])", false, "array form, nine values"},
      {R"([["z","","","","/p","","","stopped","/b",1,2,3,"r","z",null,null,"31"]])", true, "array form, 17"},
      {R"([["z","","","","/p","","","stopped","/b",1,2,3,"r","z",null,null,"31",1]])", false, "array form, 18"},
      {"[1]", false, "element of another type"},
      {"{}", false, "not an array"},
      {"[\"\xff\"]", false, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = registry_from_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << c.text << (r.ok() ? "" : " -> " + r.error());
  }
}

// Presence and value are separate things for the optional numbers: a pid of 0 is held as 0, while
// a port that was not given has no value.
TEST(Registry, ReadValues) {
  auto r = registry_from_text(rec(R"(,"pid":0,"extra":1)"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).pid, 0u);  // zero is a value, not none
  EXPECT_EQ(r->at(0).nickname, "");
  EXPECT_FALSE(r->at(0).loopbackPort.has_value());

  // Eleven values fill the fields in written order, so 7 is the pid and 8 the port; the fields
  // after them take their defaults.
  auto arr = registry_from_text(R"([["z","n","a","i","/p","u","c","s","/b",7,8]])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->at(0).loopbackPort, 8);
  EXPECT_EQ(arr->at(0).runtimeVersion, "");
  EXPECT_FALSE(arr->at(0).loomSize.has_value());
}

}  // namespace
}  // namespace hollin
