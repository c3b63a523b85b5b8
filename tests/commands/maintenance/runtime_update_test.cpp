/*
 * Drives `runtime_update` from the stop of the ship through the download, the run of `next` and
 * the restart, against a local HTTPS server and the fake runtime. The call itself returns only the
 * errors met before the worker runs; what happens later arrives as one `runtime-update-done`
 * event, so the tests wait for that event before they look at the log, the ship's record and the
 * recorded runs. A failed download does not fail the update, while a failed `next` or restart
 * does. Each test also checks that the pier's maintenance claim is left as it should be, since a
 * claim left behind would refuse the next operation.
 */
#include "commands/maintenance/runtime_update.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/ships/download.h"
#include "http_server.h"
#include "platform/procs.h"
#include "support/tar_gz.h"

namespace hollin::commands {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::MaintenanceSandbox;

// The new runtime in the archive: the fake runtime under the name it is started as.
const std::string kNewRuntime = "#!/bin/bash\nexec -a \"$0\" " + test::fake_urbit_binary() + " \"$@\"\n";

// A sandbox whose own server is the download source for as long as it lives. The source is global
// to the process, so two of these at once would overwrite each other's. The base is built first,
// which lets `parent_urbit` use `dir`.
struct Update : MaintenanceSandbox {
  test::HttpServer server{test::Tls::On};
  std::string parent_urbit = dir.sub("urbit");  // where the download goes: beside the pier
  Update() {
    test::record_channel_threads_only();
    DownloadSource src;
    src.url = server.url("/install/linux-x86_64/latest");
    src.ca_file = server.ca_file();
    src.stall_timeout = 2s;
    set_download_source(src);
  }
  // Puts the default back, or later tests would download from a server that is gone.
  ~Update() { set_download_source(default_download_source()); }

  // Without this call the server has no such route and answers 404, which is how the other tests
  // get a failed download.
  void serve_runtime() {
    HttpReply r;
    r.pieces = {test::make_tar({{"vere-v9.9-linux-x86_64", kNewRuntime, test::TarEntry::File, 0755}})};
    server.route("/install/linux-x86_64/latest", r);
  }
  // Gives a null value when no event came, so the caller's comparison fails instead of `front()`
  // being called on an empty list.
  nlohmann::json done() {
    EXPECT_TRUE(app->wait_for_event("runtime-update-done", 30s));
    auto d = app->events_named("runtime-update-done");
    return d.empty() ? nlohmann::json() : d.front().json();
  }
};

// `success` follows from `error`: no error gives a null `error` and true, a text gives that text
// and false.
nlohmann::json done_payload(const std::string& pier, std::optional<std::string> error) {
  return {{"error", error ? nlohmann::json(*error) : nlohmann::json()}, {"pier_path", pier}, {"success", !error}};
}

TEST(RuntimeUpdate, DownloadsRunsNextAndRestarts) {
  Update u;
  u.add_ship();
  u.serve_runtime();
  test::install_fake_urbit(u.pier + "/.run", "lock\nwait-stdin\n");
  // Another ship runs the old `urbit` of the folder: it carries on while the file is replaced.
  test::write_text(u.parent_urbit, test::read_text("/bin/sleep"));
  ::chmod(u.parent_urbit.c_str(), 0755);
  // Linux refuses writes to a program file that is being executed, so the new runtime can only
  // take this path as a new file, not by overwriting the old one.
  auto old = spawn({u.parent_urbit, "600"});
  ASSERT_TRUE(old.ok());

  ASSERT_TRUE(runtime_update(u.pier, u.app, *u.state).ok());
  EXPECT_EQ(u.done(), done_payload(u.pier, std::nullopt));
  auto lines = u.hollin_lines();
  std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[hollin] Downloading new urbit runtime...",
                      "[hollin] Runtime downloaded to " + u.parent_urbit,
                      "[hollin] Running: " + u.pier + "/.run next",
                      "[hollin] runtime update complete ✓",
                      "[hollin] Restarting ship after runtime update…",
                  }));
  EXPECT_EQ(u.ship()->binaryPath, u.parent_urbit);
  // The new path has to be in the saved registry too, not just in memory, or it would be lost at
  // the next start.
  EXPECT_NE(test::read_text(u.state->registry_path()).find("\"binaryPath\": \"" + u.parent_urbit + "\""),
            std::string::npos);
  EXPECT_EQ(test::read_text(u.parent_urbit), kNewRuntime);
  // Signal 0 also succeeds for a child that has exited but was not waited for, hence the zombie
  // check.
  EXPECT_TRUE(::kill(old->pid(), 0) == 0 && !procs::is_zombie(old->pid()));
  auto runs = u.runs(u.pier + "/.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{u.pier + "/.run", "next"}));
  // Checked without waiting: the claim must already be released when the event is seen.
  EXPECT_FALSE(is_memory_op_active(*u.state, u.pier));
  EXPECT_EQ(u.ship()->status, "booting");
  EXPECT_TRUE(test::wait_until([&] { return u.state->running.lock()->size() == 1; }));
  (void)old->kill();
  (void)old->wait();
}

// No case serves a runtime, so each one goes on with the recorded runtime after a 404.
TEST(RuntimeUpdate, FailuresAfterTheStop) {
  struct Case {
    const char* name;
    std::string next_ops;   // steps of `next` (of the recorded runtime: the pier has no .run)
    const char* loom = "";  // a recorded loom size the restart refuses
    std::string error;      // "" for success
    std::vector<std::string> lines;  // the last lines
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"no download: the old runtime runs next", "", "", "",
       {"[hollin] Download failed, continuing with existing runtime: {dl}", "[hollin] Running: {rt} next",
        "[hollin] runtime update complete ✓", "[hollin] Restarting ship after runtime update…"},
       true},
      {"next exits 1", "next exit 1\n", "", "`next` exited with exit status: 1",
       {"[hollin] Running: {rt} next", "[hollin] runtime update failed: `next` exited with exit status: 1"}, false},
      {"the restart fails", "", "99", "Runtime update succeeded but restart failed: Invalid loom size: 99",
       {"[hollin] runtime update complete ✓", "[hollin] Restarting ship after runtime update…",
        "[hollin] restart failed: Invalid loom size: 99"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update u;
    // An empty `loom` records no size at all; "99" is recorded and refused only at the restart,
    // after `next` has succeeded.
    u.add_ship(*c.loom ? std::optional<std::string>(c.loom) : std::nullopt);
    u.ops(c.next_ops);
    ASSERT_TRUE(runtime_update(u.pier, u.app, *u.state).ok());
    auto d = u.done();
    EXPECT_EQ(d, done_payload(u.pier, c.error.empty() ? std::nullopt : std::optional<std::string>(c.error)));
    auto lines = u.hollin_lines();
    // Must come before the subtraction below, which would otherwise reach before the first line.
    ASSERT_GE(lines.size(), c.lines.size());
    std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(c.lines.size()), lines.end());
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // The table is made before any sandbox exists, so its lines hold placeholders: "Running:
      // {rt} next" gets this sandbox's runtime path here.
      for (auto [key, value] : {std::pair<std::string, std::string>{"{rt}", u.runtime}, {"{dl}", "HTTP 404 Not Found"}})
        if (auto at = l.find(key); at != std::string::npos) l.replace(at, key.size(), value);
      want.push_back(l);
    }
    EXPECT_EQ(tail, want);
    EXPECT_EQ(u.ship()->binaryPath, u.runtime);  // no download: the record keeps its runtime
    auto runs = u.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{u.runtime, "next"}));
    EXPECT_FALSE(is_memory_op_active(*u.state, u.pier));
    EXPECT_EQ(u.state->running.lock()->size(), c.restarted ? 1u : 0u);
    EXPECT_EQ(u.ship()->status, c.restarted ? "booting" : "stopped");
  }
}

// Errors returned by the call itself. The claim is released in each case but the first, where it
// belongs to the operation already running.
TEST(RuntimeUpdate, CommandErrors) {
  {
    // Claimed: refused before anything happens, the ship is not stopped.
    Update u;
    u.add_ship();
    auto child = spawn({u.runtime, u.pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null}).value();
    // A listed child, so that a stop made before the claim is checked would show as a missing
    // entry.
    u.state->running.lock()->push_back({u.pier, std::move(child), 1});
    ASSERT_TRUE(begin_active_memory_op(*u.state, u.pier).ok());
    EXPECT_EQ(test::error_text(runtime_update(u.pier, u.app, *u.state)), "Maintenance already running for " + u.pier);
    EXPECT_EQ(u.state->running.lock()->size(), 1u);
    EXPECT_TRUE(is_memory_op_active(*u.state, u.pier));
    EXPECT_TRUE(u.app->events().empty());
  }
  {
    Update u;
    EXPECT_EQ(test::error_text(runtime_update(u.pier, u.app, *u.state)), "No ship found at " + u.pier);
    EXPECT_TRUE(u.state->busy_piers.lock()->empty());
  }
  {
    Update u;
    u.add_ship();
    test::Keeper keeper(u.runtime, u.pier, u.dir.path());
    // Both processes must be visible first, or the update could look too early and find nothing to
    // stop.
    ASSERT_TRUE(test::wait_until([&] { return find_urbit_process_pids(u.pier).size() == 2; }));
    EXPECT_EQ(test::error_text(runtime_update(u.pier, u.app, *u.state)),
              "Could not fully stop ship before runtime update; aborting");
    EXPECT_TRUE(u.state->busy_piers.lock()->empty());
  }
  {
    Update u;
    u.add_ship();
    // Refused only around the call, so that the checks and later tests can start threads again.
    // With no worker to release the claim, the call has to do it.
    refuse_threads_for_tests(true);
    Status r = runtime_update(u.pier, u.app, *u.state);
    refuse_threads_for_tests(false);
    EXPECT_EQ(r.error(), "Failed to start the runtime update worker: Resource temporarily unavailable");
    EXPECT_TRUE(u.state->busy_piers.lock()->empty());
    EXPECT_TRUE(u.app->events_named("runtime-update-done").empty());
  }
}

// A pier named by a bare relative name has no folder to download into: `next` runs at once.
TEST(RuntimeUpdate, BareNameSkipsTheDownload) {
  Update u;
  ShipInfo rec = test::registered_ship("zod-update-test");
  rec.binaryPath = u.runtime;
  rec.loomSize = "99";  // so that the restart stops before it would boot anything here
  u.state->ships.lock()->push_back(rec);
  ASSERT_TRUE(runtime_update("zod-update-test", u.app, *u.state).ok());
  auto d = u.done();
  EXPECT_EQ(d["error"], "Runtime update succeeded but restart failed: Invalid loom size: 99");
  for (const auto& l : u.hollin_lines()) EXPECT_EQ(l.find("Download"), std::string::npos) << l;
  // The server is still the download source, so an attempt would have left a request here.
  EXPECT_TRUE(u.server.requests().empty());
  EXPECT_EQ(u.runs().front().argv, (std::vector<std::string>{u.runtime, "next"}));
}

}  // namespace
}  // namespace hollin::commands
