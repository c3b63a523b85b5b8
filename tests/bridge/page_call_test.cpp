/*
 * Checks how read_page_call turns raw text into a PageCall: id, command name and args, or an
 * error. Rejected calls are still expected to yield whatever id and name can be recovered, since
 * an answer needs them.
 */
#include "bridge/page_call.h"

#include <gtest/gtest.h>

namespace hollin::bridge {
namespace {

TEST(PageCall, EveryCallThatNamesItselfCanBeAnswered) {
  // Over the 100-byte limit used below, but with id and name at the front, where they can still be
  // read.
  const std::string big = R"({"id":8,"cmd":"send_dojo","args":{"pierPath":"/p","command":")" + std::string(200, 'x') + "\"}}";
  // Here the name itself is oversized, so the id survives while cmd stays empty and the error
  // names no command.
  const std::string big_name = R"({"id":9,"cmd":")" + std::string(5000, 'y') + "\"}";
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> id;
    std::string cmd;
    std::optional<std::string> error;
  };
  // The marked case is only 41 bytes long, so its error comes from the leading "#" and not from
  // the length; its 40-byte head still holds the whole id and name.
  const Case cases[] = {
      {"plain", R"({"id":1,"cmd":"get_running_ships","args":null})", 1, "get_running_ships", std::nullopt},
      {"lone surrogate", R"({"id":7,"cmd":"is_ship_running","args":{"pierPath":"\ud800"}})", 7, "is_ship_running",
       "invalid args for command `is_ship_running`: the call could not be read as JSON text"},
      {"broken text", R"({"id":3,"cmd":"x","args":{"a":)", 3, "x",
       "invalid args for command `x`: the call could not be read as JSON text"},
      {"too large", big, 8, "send_dojo", "invalid args for command `send_dojo`: the call is larger than 100 bytes"},
      {"too large, name and all", big_name, 9, "", "invalid call: the call is larger than 100 bytes"},
      // What the bridge script sends for a call it measured as too large: the mark and its head.
      {"marked too large by the page", "#" + big.substr(0, 40), 8, "send_dojo",
       "invalid args for command `send_dojo`: the call is larger than 100 bytes"},
      {"no id", R"({"cmd":"x"})", std::nullopt, "x", "invalid args for command `x`: the call has no id"},
      {"no name", R"({"id":4})", 4, "", "invalid call: no command name"},
      {"not an object", R"([1,2])", std::nullopt, "", "invalid call: not an object"},
      {"garbage", "nonsense", std::nullopt, "", "invalid call: the call could not be read as JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageCall call = read_page_call(c.text, 100);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.cmd, c.cmd);
    EXPECT_EQ(call.error, c.error);
  }
  PageCall ok = read_page_call(R"({"id":2,"cmd":"send_dojo","args":{"pierPath":"/p","command":"|hi"}})");
  EXPECT_EQ(ok.args, nlohmann::json({{"pierPath", "/p"}, {"command", "|hi"}}));
  // One byte past the default limit; blanks hold no id or name, yet the size is what gets
  // reported.
  EXPECT_EQ(read_page_call(std::string(kMaxPageCallBytes + 1, ' ')).error, "invalid call: the call is larger than 4194304 bytes");
}

}  // namespace
}  // namespace hollin::bridge
