/*
 * Drives the dispatcher from outside: a test hands it a command name and a JSON payload, then
 * checks the answer passed to the callback. Small tables of plain functions isolate argument
 * reading, injection and error texts, while the tests of the real table run program commands
 * against a ship state kept in a temporary folder. The later tests watch scheduling, holding one
 * command at a gate to see which others queue behind it and which run beside it. The held
 * functions reach the gate through a global pointer, which must be set before such a command is
 * sent and cleared only once the dispatcher is idle.
 */
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commands/channels/noun.h"
#include "platform/fs.h"
#include "support/appimage_layout.h"
#include "support/test_support.h"

namespace hollin::bridge {
namespace {

using nlohmann::json;

// Operations of every argument kind; each answers what it was given, so a test sees exactly the
// values the dispatcher read.
json echo_text(const std::string& a, const std::optional<std::string>& b) { return {a, b ? json(*b) : json()}; }
// An absent option is answered as null, so a test can tell "not given" from a given value such as
// false or 0.
json echo_opts(const std::optional<bool>& b, const std::optional<uint32_t>& n) {
  return {b ? json(*b) : json(), n ? json(*n) : json()};
}
// nlohmann::json turns a braced list into an object only when each element is a two-item array
// that starts with a string. Byte lists start with numbers, so [0,255] and [] stay an array of two
// arrays.
json echo_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return {a, b}; }
// Has no result to convert; the tests expect its answer to be the JSON text null.
void nothing() {}
// The error text is expected as the whole answer body, without the "invalid args" prefix that
// reading failures carry.
Status failing() { return Err("No ship found at /p"); }
Result<std::string> with_value(const std::string& s) { return "got " + s; }
// Takes the state by reference, which cannot stand for "no state", so a dispatcher without one has
// to answer with an error before making this call.
std::string uses_state(const AppHandle& app, ShipState& st) {
  return (app ? "app " : "none ") + st.app_data_dir();
}
// Reader for the record argument: [2,3] gives 5, while {} fails the array test and returns
// "expected a pair", to which the dispatcher adds the key and the command name.
Result<int> read_pair(const json& j) {
  if (!j.is_array() || j.size() != 2) return Err("expected a pair");
  return j[0].get<int>() + j[1].get<int>();
}
int sum_pair(int v) { return v; }
// Parsing broken JSON throws inside the operation itself, after argument reading is over, which is
// the path the exception test needs.
json throws() { return json::parse("{bad"); }

// The table is built on first use and never deleted, so references to its rows stay valid until
// the process ends, whatever the order in which statics are destroyed.
const std::vector<CommandRow>& test_rows() {
  static const auto* rows = new std::vector<CommandRow>{
      {"echo_text", Run::Sync, Lane::free(), bind<&echo_text>(Text{"pierPath"}, OptText{"loomSize"})},
      {"echo_opts", Run::Sync, Lane::free(), bind<&echo_opts>(OptBool{"icon"}, OptU32{"size"})},
      {"echo_bytes", Run::Sync, Lane::free(), bind<&echo_bytes>(Bytes{"headData"}, Bytes{"tailData"})},
      {"nothing", Run::Sync, Lane::free(), bind<&nothing>()},
      {"failing", Run::Sync, Lane::free(), bind<&failing>()},
      {"with_value", Run::Task, Lane::free(), bind<&with_value>(Text{"keyFilePath"})},
      {"uses_state", Run::Sync, Lane::free(), bind<&uses_state>(App, State)},
      {"record", Run::Sync, Lane::free(), bind<&sum_pair>(Record<int>{"schedule", &read_pair})},
      {"throws", Run::Sync, Lane::free(), bind<&throws>()},
  };
  return *rows;
}

// Members are built in the order they are declared: the state needs a folder from dir, and the app
// needs the state. They are destroyed in reverse, so the folder object outlives both.
class DispatcherTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<ShipState> state = std::make_shared<ShipState>(dir.sub("data"));
  std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>(state);

  // Turns the callback into a plain return value. Waiting on the future lets Sync and Task rows be
  // tested alike, but a call that is accepted and never answered hangs here instead of failing. A
  // refused name gives a marker text, because then no answer will come.
  Answer call(Dispatcher& d, const std::string& name, json payload, bool raw = false) {
    std::promise<Answer> p;
    auto f = p.get_future();
    bool handled = d.handle({name, std::move(payload), raw}, [&](Answer a) { p.set_value(std::move(a)); });
    if (!handled) return Answer::error("<not handled>");
    return f.get();
  }
};

struct ArgCase {
  const char* command;
  const char* payload;  // JSON text; "" for no payload
  bool ok;
  const char* body;
};

TEST_F(DispatcherTest, ArgumentRules) {
  // Many cases sit on the edge of a rule. 4294967295 is 2^32 - 1, the largest u32, so one more is
  // refused; 255 and 256 do the same for u8. A missing key and an explicit null both mean "none"
  // for an optional argument, while null for a required text is a type error. A payload that is
  // absent or is an array counts as having no keys.
  const ArgCase cases[] = {
      // text and optional text
      {"echo_text", R"({"pierPath":"/s/zod"})", true, R"(["/s/zod",null])"},
      {"echo_text", R"({"pierPath":"/s/zod","loomSize":null})", true, R"(["/s/zod",null])"},
      {"echo_text", R"({"pierPath":"/s/zod","loomSize":"32","extra":1})", true, R"(["/s/zod","32"])"},
      {"echo_text", R"({"pier_path":"/s/zod"})", false,
       "invalid args `pierPath` for command `echo_text`: command echo_text missing required key pierPath"},
      {"echo_text", "", false,
       "invalid args `pierPath` for command `echo_text`: command echo_text missing required key pierPath"},
      {"echo_text", R"([1,2])", false,
       "invalid args `pierPath` for command `echo_text`: command echo_text missing required key pierPath"},
      {"echo_text", R"({"pierPath":null})", false,
       "invalid args `pierPath` for command `echo_text`: invalid type: null, expected a string"},
      {"echo_text", R"({"pierPath":"/s","loomSize":31})", false,
       "invalid args `loomSize` for command `echo_text`: invalid type: integer `31`, expected a string"},
      // the first failing key is the one reported
      {"echo_text", R"({"loomSize":31})", false,
       "invalid args `pierPath` for command `echo_text`: command echo_text missing required key pierPath"},
      // optional bool and u32
      {"echo_opts", R"({})", true, "[null,null]"},
      {"echo_opts", R"({"icon":true,"size":4294967295})", true, "[true,4294967295]"},
      {"echo_opts", R"({"icon":"yes"})", false,
       "invalid args `icon` for command `echo_opts`: invalid type: string \"yes\", expected a boolean"},
      {"echo_opts", R"({"size":-1})", false,
       "invalid args `size` for command `echo_opts`: invalid value: integer `-1`, expected u32"},
      {"echo_opts", R"({"size":4294967296})", false,
       "invalid args `size` for command `echo_opts`: invalid value: integer `4294967296`, expected u32"},
      {"echo_opts", R"({"size":1.5})", false,
       "invalid args `size` for command `echo_opts`: invalid type: floating point `1.5`, expected u32"},
      // byte lists
      {"echo_bytes", R"({"headData":[0,255],"tailData":[]})", true, "[[0,255],[]]"},
      {"echo_bytes", R"({"headData":[256],"tailData":[]})", false,
       "invalid args `headData` for command `echo_bytes`: invalid value: integer `256`, expected u8"},
      {"echo_bytes", R"({"headData":"AAE=","tailData":[]})", false,
       "invalid args `headData` for command `echo_bytes`: invalid type: string \"AAE=\", expected a sequence"},
      {"echo_bytes", R"({"headData":[1]})", false,
       "invalid args `tailData` for command `echo_bytes`: command echo_bytes missing required key tailData"},
      // records through their own reader
      {"record", R"({"schedule":[2,3]})", true, "5"},
      {"record", R"({"schedule":{}})", false, "invalid args `schedule` for command `record`: expected a pair"},
      // outcomes
      {"nothing", "", true, "null"},
      {"failing", "{}", false, "No ship found at /p"},
      {"with_value", R"({"keyFilePath":"k"})", true, R"("got k")"},
      {"with_value", R"({})", false,
       "invalid args `keyFilePath` for command `with_value`: command with_value missing required key keyFilePath"},
  };
  Dispatcher d(app, state, test_rows());
  for (const auto& c : cases) {
    // The empty text stands for a null payload and has to bypass the parser, which throws on empty
    // input.
    json payload = *c.payload ? json::parse(c.payload) : json();
    EXPECT_EQ(call(d, c.command, payload), (Answer{c.ok, c.body})) << c.command << " " << c.payload;
  }
}

TEST_F(DispatcherTest, RawBytePayloadIsRefusedPerKey) {
  Dispatcher d(app, state, test_rows());
  // The refusal comes from reading a key, so it names the first one; the command below reads no
  // keys and still succeeds with the same kind of payload.
  EXPECT_EQ(call(d, "echo_text", json(), true).body,
            "invalid args `pierPath` for command `echo_text`: command echo_text expected a value for key pierPath "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(call(d, "nothing", json(), true), Answer::value_json("null"));
}

TEST_F(DispatcherTest, InjectsAppAndStateWhateverThePageSends) {
  Dispatcher d(app, state, test_rows());
  // The page's own "app" and "state" values have no effect on the result. The expected text goes
  // through dump() because the answer body is JSON, so a string carries its quotes.
  EXPECT_EQ(call(d, "uses_state", {{"app", 1}, {"state", "x"}}).body, json("app " + dir.sub("data")).dump());
  Dispatcher unmanaged(app, nullptr, test_rows());
  EXPECT_EQ(call(unmanaged, "uses_state", json::object()),
            Answer::error("state not managed for field `state` on command `uses_state`. You must call `.manage()` "
                          "before using this command"));
}

TEST_F(DispatcherTest, ExceptionsBecomeErrorAnswers) {
  Dispatcher d(app, state, test_rows());
  Answer a = call(d, "throws", json());
  EXPECT_FALSE(a.ok);
  // The text comes from the JSON library's exception, so only its presence is checked, not its
  // wording.
  EXPECT_FALSE(a.body.empty());
  EXPECT_EQ(call(d, "nothing", json()), Answer::value_json("null"));  // still serving
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Without a rows argument the dispatcher uses the program's own table, so these near misses are
  // tested against real names.
  Dispatcher d(std::make_shared<test::RecordingApp>(state), state);
  // Wrong case, a trailing space, a letter too few or too many: handle must return false for each
  // and leave the callback alone, since the caller then reports the unknown command itself.
  for (const char* name : {"Get_running_ships", "get_running_ships ", "get_running_ship", "get_running_shipss",
                           "", "recod", "plugin:app|version"})
    EXPECT_FALSE(d.handle({name, json()}, [](Answer) { FAIL() << "answered"; })) << name;
  EXPECT_EQ(command_not_found("recodE"), "Command recodE not found");
}

TEST_F(DispatcherTest, ProgramCommandsThroughTheRealTable) {
  ShipInfo s;
  s.name = "~zod";
  s.pierPath = "/s/zod";
  s.status = "stopped";
  // The handle from lock() is a temporary that ends with this statement, so the list is no longer
  // held when the dispatched command needs it.
  state->ships.lock()->push_back(s);
  Dispatcher d(app, state);
  for (json payload : {json(), json::object(), json{{"extra", true}}})
    EXPECT_EQ(call(d, "get_running_ships", payload), Answer::value_json(ships_to_compact({s})));
  state->ships.lock()->clear();
  EXPECT_EQ(call(d, "get_running_ships", json()), Answer::value_json("[]"));
}

TEST_F(DispatcherTest, UnreadDataFilesThroughTheRealTable) {
  Dispatcher d(app, state);
  EXPECT_EQ(call(d, "list_unread_data_files", json()), Answer::value_json("[]"));
  // Two problems are recorded but only the unreachable file is expected in the list; the damaged
  // one is not reported by this command.
  state->data_files.found_unreachable("/d/hollin_ships.json", "Permission denied (os error 13)");
  state->data_files.found_damaged("/d/hollin_schedules.json");
  EXPECT_EQ(call(d, "list_unread_data_files", json::object()),
            Answer::value_json(R"j([{"error":"Permission denied (os error 13)","file":"/d/hollin_ships.json"}])j"));
}

TEST_F(DispatcherTest, FixAppimagePermissionsThroughTheRealTable) {
  test::AppImageLayout layout;  // the program runs from the AppImage that APPIMAGE names
  const std::string f = layout.appimage();
  // Removes every execute bit, so the 0755 checked below can only come from the command.
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  Dispatcher d(app, state);
  EXPECT_EQ(call(d, "fix_appimage_permissions", json()), Answer::value_json("null"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // an unwanted special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DispatcherTest, ScheduleCommandsThroughTheRealTable) {
  ShipInfo s;
  s.name = "~zod";
  s.pierPath = "/s/zod";
  s.status = "stopped";
  state->ships.lock()->push_back(s);
  Dispatcher d(app, state);
  json sched = {{"pierPath", "/s/zod"}, {"op", "pack"}, {"intervalDays", 2}, {"enabled", true}, {"startTime", "04:30"}};
  EXPECT_EQ(call(d, "set_memory_schedule", {{"schedule", sched}}), Answer::value_json("null"));
  EXPECT_EQ(app->events_named("memory-schedule-updated").size(), 1u);
  Answer one = call(d, "get_memory_schedule", {{"pierPath", "/s/zod"}, {"op", "pack"}});
  ASSERT_TRUE(one.ok) << one.body;
  EXPECT_EQ(json::parse(one.body)["startTime"], "04:30");
  // A schedule that does not exist is a successful null, not an error; pages can ask without
  // knowing whether one was set.
  EXPECT_EQ(call(d, "get_memory_schedule", {{"pierPath", "/s/zod"}, {"op", "meld"}}), Answer::value_json("null"));
  Answer list = call(d, "get_memory_schedules_for_ship", {{"pierPath", "/s/zod"}});
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(json::parse(list.body).size(), 1u);
  // With one scheduled ship the full list and the ship's own list must match to the character, so
  // both commands have to write schedules in the same form.
  EXPECT_EQ(call(d, "list_memory_schedules", json()).body, list.body);
  EXPECT_EQ(call(d, "clear_memory_schedule", json::object()),
            Answer::error("invalid args `pierPath` for command `clear_memory_schedule`: command clear_memory_schedule "
                          "missing required key pierPath"));
  // A second operation for the same ship. Clearing pack leaves meld in place, which gives the
  // clear-all command below something to remove before the list is expected to be empty.
  sched["op"] = "meld";
  EXPECT_EQ(call(d, "set_memory_schedule", {{"schedule", sched}}), Answer::value_json("null"));
  EXPECT_EQ(call(d, "clear_memory_schedule", {{"pierPath", "/s/zod"}, {"op", "pack"}}), Answer::value_json("null"));
  EXPECT_EQ(call(d, "clear_all_memory_schedules_for_ship", {{"pierPath", "/s/zod"}}), Answer::value_json("null"));
  EXPECT_EQ(call(d, "list_memory_schedules", json()), Answer::value_json("[]"));
  Answer bad = call(d, "set_memory_schedule", {{"schedule", "x"}});
  EXPECT_FALSE(bad.ok);
  // Only the prefix is fixed here, because the rest is the schedule reader's own wording.
  EXPECT_TRUE(bad.body.starts_with("invalid args `schedule` for command `set_memory_schedule`: ")) << bad.body;
}

TEST_F(DispatcherTest, RenderSigilThroughTheRealTable) {
  Dispatcher d(app, state);
  // Only patp is required; leaving out the five optional keys must still give a drawing.
  Answer svg = call(d, "render_sigil", {{"patp", "~zod"}});
  ASSERT_TRUE(svg.ok) << svg.body;
  EXPECT_TRUE(json::parse(svg.body).get<std::string>().starts_with("<svg")) << svg.body;
  EXPECT_EQ(call(d, "render_sigil", {{"patp", "~zod"}, {"icon", "yes"}}),
            Answer::error("invalid args `icon` for command `render_sigil`: invalid type: string \"yes\", expected a boolean"));
  EXPECT_EQ(call(d, "render_sigil", {{"patp", "~zod"}, {"size", -1}}),
            Answer::error("invalid args `size` for command `render_sigil`: invalid value: integer `-1`, expected u32"));
}

TEST_F(DispatcherTest, ShipAndChannelCommandsThroughTheRealTable) {
  ShipInfo s;
  s.name = "~zod";
  s.pierPath = "/s/zod";
  s.status = "stopped";
  state->ships.lock()->push_back(s);
  Dispatcher d(app, state);
  // Builds the expected missing-key error, whose text names the command twice and the key twice.
  auto missing = [](const char* key, const char* cmd) {
    return Answer::error(std::string("invalid args `") + key + "` for command `" + cmd + "`: command " + cmd +
                         " missing required key " + key);
  };
  struct Case {
    const char* command;
    json payload;
    std::optional<Answer> expected;  // none: any error
  };
  // The cases run in order against one shared state. The ship must stay listed for the cases that
  // use it, so remove_ship comes last. The platform case expects linux and x86_64, so it passes
  // only on such a build.
  const Case cases[] = {
      {"is_ship_running", {{"pierPath", "/s/zod"}}, Answer::value_json("false")},
      {"is_ship_running", json::object(), missing("pierPath", "is_ship_running")},
      {"get_platform_info", json(), Answer::value_json(R"({"os":"linux","arch":"x86_64","supported":true})")},
      {"set_server_nickname", {{"pierPath", "/s/zod"}}, missing("nickname", "set_server_nickname")},
      {"set_server_nickname", {{"pierPath", "/s/zod"}, {"nickname", " Home "}}, Answer::value_json("null")},
      {"send_dojo", {{"pierPath", "/s/zod"}}, missing("command", "send_dojo")},
      {"send_dojo", {{"pierPath", "/s/zod"}, {"command", "+code"}}, std::nullopt},
      {"append_ship_log_line", {{"pierPath", "/s/zod"}}, missing("line", "append_ship_log_line")},
      {"append_ship_log_line", {{"pierPath", "/s/zod"}, {"line", "hello"}}, Answer::value_json("null")},
      {"request_access_code", json::object(), missing("pierPath", "request_access_code")},
      {"scry_access_code", json::object(), missing("pierPath", "scry_access_code")},
      {"scry_kelvin_version", json::object(), missing("pierPath", "scry_kelvin_version")},
      {"scry_all_versions", json::object(), missing("pierPath", "scry_all_versions")},
      {"conn_get_access_code", {{"pierPath", "/s/none"}}, std::nullopt},
      {"recode", json::object(), missing("pierPath", "recode")},
      {"conn_get_version", {{"pierPath", "/s/none"}}, std::nullopt},
      {"jam_atom", {{"data", json::array({1})}}, Answer::value_json(json(commands::jam_atom({1})).dump())},
      {"jam_atom", {{"data", json::array({300})}},
       Answer::error("invalid args `data` for command `jam_atom`: invalid value: integer `300`, expected u8")},
      {"jam_cell", {{"headData", json::array({1})}}, missing("tailData", "jam_cell")},
      {"jam_hoon_noun", json::object(), missing("nounJson", "jam_hoon_noun")},
      {"jam_hoon_noun", {{"nounJson", 1}},
       Answer::error("invalid args `nounJson` for command `jam_hoon_noun`: invalid type: integer `1`, expected a string")},
      {"jam_hoon_noun", {{"nounJson", "[1 2]"}}, Answer::error("Noun JSON parsing not yet implemented")},
      {"delete_ship", json::object(), missing("pierPath", "delete_ship")},
      {"remove_ship", {{"pierPath", "/s/zod"}}, Answer::value_json("null")},
  };
  for (const auto& c : cases) {
    Answer a = call(d, c.command, c.payload);
    if (c.expected)
      EXPECT_EQ(a, *c.expected) << c.command << " " << c.payload.dump();
    else
      EXPECT_FALSE(a.ok) << c.command << " " << a.body;
  }
  // Two nickname calls were made but one event is expected: the call without a nickname failed
  // while its arguments were read, before anything could be changed or announced.
  EXPECT_EQ(app->events_named("ship-nickname-updated").size(), 1u);
  EXPECT_TRUE(state->ships.lock()->empty());  // removed
  // Only looked up, as this test never runs it.
  EXPECT_NE(d.find("open_ship_logs_folder"), nullptr);
  EXPECT_NE(d.find("jam_cell"), nullptr);
}

// A command whose operation blocks until the test lets it go, recording when it runs.
struct Gate {
  // Guards both open and order, which are touched by the test and by the threads running commands.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from false to true and is never reset, so a command reaching the gate after its release
  // passes straight through.
  bool open = false;
  std::vector<std::string> order;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    // Testing the flag under the lock covers a release that came before the wait as well as a
    // spurious wake-up.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    // Wakes all waiters, since more than one held command may be standing at the gate.
    cv.notify_all();
  }
  void note(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(s);
  }
};
// The table takes its operations as template arguments, so they are plain functions that cannot
// carry a gate of their own. They read it from here, which allows one gate at a time.
Gate* g_gate = nullptr;

// Notes the pier before waiting, so its entry in the order means "started" and can be seen while
// the command is still held.
std::string slow_stop(const std::string& pier) {
  g_gate->note("stop " + pier);
  g_gate->wait();
  return pier;
}
// Adds a second note after the gate opens. With it a test can prove that other commands began
// after the stop had ended, not merely after it had begun.
std::string held_stop(const std::string& pier) {
  slow_stop(pier);
  g_gate->note("stopped " + pier);
  return pier;
}
std::string quick(const std::string& pier) {
  g_gate->note("quick " + pier);
  return pier;
}
std::string log_line(const std::string& pier, const std::string& line) {
  g_gate->note(line);
  return line;
}

// Pairs each operation with the lane under test. boot takes its lane from folder and name
// together, but its operation receives only the folder, so its note reads "quick /s/" even when it
// belongs to the pier /s/zod. The list command has a pier path too, yet its free lane keeps it
// from queueing.
const std::vector<CommandRow>& lane_rows() {
  static const auto* rows = new std::vector<CommandRow>{
      {"slow_stop", Run::Sync, Lane::pier("pierPath"), bind<&slow_stop>(Text{"pierPath"})},
      {"held_stop", Run::Sync, Lane::pier("pierPath"), bind<&held_stop>(Text{"pierPath"})},
      {"restart", Run::Sync, Lane::pier("pierPath"), bind<&quick>(Text{"pierPath"})},
      {"boot", Run::Sync, Lane::pier_join("pierDir", "cometName"), bind<&quick>(Text{"pierDir"})},
      {"list", Run::Sync, Lane::free(), bind<&quick>(Text{"pierPath"})},
      {"append", Run::Sync, Lane::log(), bind<&log_line>(Text{"pierPath"}, Text{"line"})},
  };
  return *rows;
}

TEST_F(DispatcherTest, LifecycleCommandsQueuePerPierWhileOthersRun) {
  // Declared before the dispatcher, so the gate is destroyed after it.
  Gate gate;
  g_gate = &gate;
  Dispatcher d(app, state, lane_rows());
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> answers;
  auto send = [&](const std::string& name, json payload) {
    // The name is captured by value because the callback may run after send has returned; the
    // other captures are locals of the test, which waits for idle before they go.
    ASSERT_TRUE(d.handle({name, std::move(payload)}, [&, name](Answer a) {
      std::lock_guard<std::mutex> l(mu);
      answers.push_back(name + " " + a.body);
      // Counted after the text is stored, so a test that sees two answers here also finds two
      // texts in the list.
      ++answered;
    }));
  };
  send("slow_stop", {{"pierPath", "/s/zod"}});
  send("restart", {{"pierPath", "/s/zod"}});                     // waits behind the stop
  send("boot", {{"pierDir", "/s/"}, {"cometName", "zod"}});      // the same pier, as folder + name
  send("restart", {{"pierPath", "/s/nec"}});                     // another pier: runs now
  send("list", {{"pierPath", "/s/list"}});                       // free: runs now
  // The two are the restart of /s/nec and the free list command; the three commands of /s/zod are
  // still held or queued.
  ASSERT_TRUE(test::wait_until([&] { return answered.load() == 2; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(answers.size(), 2u);
  }
  gate.release();
  // Must come after the release, or the held stop would never finish. Once idle, nothing adds
  // notes any more, which is why the order can be read below without its lock.
  d.wait_idle();
  ASSERT_EQ(answered.load(), 5);
  // Within the pier /s/zod: stop, then restart, then boot, in arrival order.
  std::vector<std::string> zod;
  for (auto& s : gate.order)
    if (s == "stop /s/zod" || s == "quick /s/zod" || s == "quick /s/") zod.push_back(s);
  EXPECT_EQ(zod, (std::vector<std::string>{"stop /s/zod", "quick /s/zod", "quick /s/"}));
  g_gate = nullptr;
}

// A dispatcher of lane_rows() whose held commands wait for its gate; it counts the answers.
struct Lanes {
  // Stands before the dispatcher so that it is built first and destroyed last.
  Gate gate;
  Dispatcher d;
  std::atomic<int> answered{0};
  Lanes(const AppHandle& app, std::shared_ptr<ShipState> state) : d(app, std::move(state), lane_rows()) {
    // Set before any command can be sent, since the operations follow the pointer without testing
    // it.
    g_gate = &gate;
  }
  // Works also when a test ends early. The gate opens first, because waiting for idle with a
  // command still held would not end. The wait then keeps callbacks from touching the answer
  // counter, which is destroyed before the dispatcher, and only after that may the pointer be
  // cleared.
  ~Lanes() {
    gate.release();
    d.wait_idle();
    g_gate = nullptr;
  }
  void send(const std::string& name, json payload) {
    EXPECT_TRUE(d.handle({name, std::move(payload)}, [this](Answer) { ++answered; }));
  }
  // Returns a copy made under the lock, because commands may still be adding notes while a test
  // polls.
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> l(gate.mu);
    return gate.order;
  }
};

// Spellings of one pier path share its lane.
TEST_F(DispatcherTest, SpellingsOfOnePierShareItsLane) {
  Lanes l(app, state);
  l.send("slow_stop", {{"pierPath", "/s/zod"}});
  // Dot parts, doubled slashes and a trailing slash must all lead to the lane of /s/zod, although
  // each operation still receives the spelling it was sent.
  for (const char* p : {"/s/./zod", "/s//zod", "/s/zod/", "//s/zod/."}) l.send("restart", {{"pierPath", p}});
  l.send("boot", {{"pierDir", "/s/./"}, {"cometName", "zod"}});
  l.send("restart", {{"pierPath", "/s/zod2"}});  // another pier: runs now
  // Once the other pier's restart has run, the stop still holds every spelling of its pier.
  // The two lanes run side by side, so the two may start in either order.
  EXPECT_TRUE(test::wait_until([&] { return l.order().size() >= 2; }));
  auto started = l.order();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"quick /s/zod2", "stop /s/zod"}));
  l.gate.release();
  l.d.wait_idle();
  // One stop, four respelled restarts, one boot and the restart of the other pier make seven.
  EXPECT_EQ(l.answered.load(), 7);
  EXPECT_EQ(l.order().size(), 7u);
}

// Lifecycle commands of one folder wait for each other whatever path leads there: a link to the
// folder holding it, a link to the pier, a bind mount of it; another pier's run beside them.
TEST_F(DispatcherTest, LifecycleCommandsOfOneFolderWaitForEachOther) {
  const std::string piers = dir.sub("piers"), pier = dir.sub("piers/zod"), bound = dir.sub("bound");
  ASSERT_TRUE(fs::create_dir_all(pier).ok() && fs::create_dir_all(dir.sub("piers/nec")).ok() &&
              fs::create_dir_all(bound).ok());
  ASSERT_EQ(::symlink(piers.c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(pier.c_str(), dir.sub("zodlink").c_str()), 0);
  // Made before Lanes, so it stays in place until the dispatcher has finished its last command.
  test::TestMount mount(test::TestMount::Kind::Bind, bound, pier);
  // These folders exist on disk because links and ".." can only be followed through real entries:
  // piers/nec/../zod needs nec itself to be there.
  std::vector<std::string> ways = {dir.sub("link/zod"), dir.sub("zodlink"), piers + "/nec/../zod"};
  // Binding a folder usually needs privileges, so this way is tried only where the mount worked.
  if (mount.ok()) ways.push_back(bound + "/");
  Lanes l(app, state);
  l.send("held_stop", {{"pierPath", pier}});
  for (const std::string& way : ways) l.send("restart", {{"pierPath", way}});
  l.send("boot", {{"pierDir", dir.sub("link")}, {"cometName", "zod"}});
  l.send("restart", {{"pierPath", piers + "/nec"}});  // another pier: runs now
  // Seeing the restart of nec while the stop is held proves that the two piers do not block each
  // other; it also puts that note ahead of "stopped", out of the range checked below.
  EXPECT_TRUE(test::wait_until([&] {
    auto o = l.order();
    return std::find(o.begin(), o.end(), "quick " + piers + "/nec") != o.end();
  }));
  l.gate.release();
  l.d.wait_idle();
  // The three beyond the listed ways are the stop, the boot and the restart of nec.
  EXPECT_EQ(l.answered.load(), static_cast<int>(ways.size()) + 3);
  // Every command of the folder ran after the stop had ended.
  auto o = l.order();
  auto stopped = std::find(o.begin(), o.end(), "stopped " + pier);
  ASSERT_NE(stopped, o.end());
  std::vector<std::string> after(stopped + 1, o.end());
  std::vector<std::string> want;
  for (const std::string& way : ways) want.push_back("quick " + way);
  // The boot notes its folder argument alone, so it appears as the link to the parent folder.
  want.push_back("quick " + dir.sub("link"));
  // Sorted on both sides, so this checks that everything ran after the stop, not the order among
  // the waiting commands.
  std::sort(after.begin(), after.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  // Skips only at the end, so the checks through links have already counted; the mark shows that
  // the mount case was left out.
  if (!mount.ok()) GTEST_SKIP() << "links only; cannot bind-mount here: " << mount.error();
}

TEST_F(DispatcherTest, LogAppendsKeepTheirOrder) {
  Gate gate;
  gate.open = true;
  g_gate = &gate;
  Dispatcher d(app, state, lane_rows());
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    std::string line = "line " + std::to_string(i);
    expected.push_back(line);
    // Lines alternate between two piers, yet the expected order is the order of sending across
    // both. A lane per pier would let /a and /b overtake each other; the single log lane must not.
    ASSERT_TRUE(d.handle({"append", {{"pierPath", i % 2 ? "/a" : "/b"}, {"line", line}}}, [](Answer) {}));
  }
  d.wait_idle();
  EXPECT_EQ(gate.order, expected);
  g_gate = nullptr;
}

std::atomic<int> g_runs{0};
void count_run(const std::string&) { ++g_runs; }

TEST_F(DispatcherTest, ACommandWithoutAWorkerIsAnsweredOnceAndNeverRuns) {
  static const std::vector<CommandRow> rows = {
      {"count", Run::Sync, Lane::free(), bind<&count_run>(Text{"pierPath"})},
      {"count_in_lane", Run::Sync, Lane::pier("pierPath"), bind<&count_run>(Text{"pierPath"})},
  };
  // Under a low process limit: every third new thread cannot be made.
  std::atomic<int> starts{0};
  // Stands in for the system's thread creation: starts 1 and 2 work, 3 fails, 4 and 5 work, 6
  // fails. The counter is atomic so the pattern holds if starts are asked for from several
  // threads.
  ThreadStarter flaky = [&](std::function<void()> body) -> Status {
    if (++starts % 3 == 0) return Err("cannot start a thread: Resource temporarily unavailable");
    return start_detached_thread(std::move(body));
  };
  // The counter is global, so it is cleared in case the test is repeated within one process.
  g_runs = 0;
  Dispatcher d(app, state, rows, flaky);
  std::mutex mu;
  std::map<int, std::vector<Answer>> answers;
  for (int i = 0; i < 200; ++i) {
    const char* name = i % 2 ? "count" : "count_in_lane";
    // Each call has a pier of its own, so the lane commands do not queue behind each other. The
    // index is captured by value because the loop moves on before the answer arrives.
    ASSERT_TRUE(d.handle({name, {{"pierPath", "/p/" + std::to_string(i)}}}, [&, i](Answer a) {
      std::lock_guard<std::mutex> l(mu);
      answers[i].push_back(std::move(a));
    }));
  }
  d.wait_idle();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(answers.size(), 200u);
  int ok = 0, refused = 0;
  for (auto& [i, list] : answers) {
    // A list per call rather than a single slot, so a call answered twice, for example once
    // refused and once run, shows up here instead of overwriting its first answer.
    ASSERT_EQ(list.size(), 1u) << "call " << i << " was answered " << list.size() << " times";
    if (list[0].ok) {
      ++ok;
    } else {
      ++refused;
      EXPECT_EQ(list[0].body, std::string("Could not run ") + (i % 2 ? "count" : "count_in_lane") +
                                  ": cannot start a thread: Resource temporarily unavailable");
    }
  }
  // Requires some refusals but no exact number, since how many threads are started for 200 calls
  // is up to the dispatcher. With none, the test would have proved nothing about failed starts.
  EXPECT_GT(refused, 0);
  // A refused call that ran anyway would push the run count above the number of successful
  // answers.
  EXPECT_EQ(g_runs.load(), ok) << "only the answered-ok calls ran";
}

}  // namespace
}  // namespace hollin::bridge
namespace hollin::bridge {
// GoogleTest finds this by argument-dependent lookup, so it stands in the bridge namespace and not
// the unnamed one. Failed comparisons then show text such as "ok null" in place of raw bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.body; }
}  // namespace hollin::bridge
