// Running the `click` script that ships beside the program: finding it, running it with a bound,
// and reading what it prints for the access code, the versions and the kernel kelvin.
// Everything runs on the caller's thread and takes no lock of ShipState; calls from several
// threads may run at once, each with its own child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/process.h"
#include "platform/result.h"

namespace hollin::commands {

// The folder of the source tree that holds the desktop shell; its `resources` folder is a
// development fall-back for the script, relative to the working directory.
inline constexpr std::string_view kShellProjectFolder = "src/shell";

// Thread texts handed to the script.
inline constexpr std::string_view kClickAccessCodeThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  code=@p  bind:m  (scry @p /j/code/(scot %p our))  "
    "(pure:m !>((crip (slag 1 (scow %p code)))))";
inline constexpr std::string_view kClickVereThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  now=@da  bind:m  get-time  =/  cur=vere  "
    ".^(vere %$ /(scot %p our)//(scot %da now)/zen/ver)  (pure:m !>(cur))";
inline constexpr std::string_view kClickKelvinThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  now=@da  bind:m  get-time  "
    "(pure:m !>((crip ~(ram re [%rose [~ ~ ~] (report-vats our now [%base %kids ~] %$ |)]))))";
inline constexpr std::string_view kClickExitThread =
    "=/  m  (strand ,vase)  ;<  ~  bind:m  (poke-our %hood %drum-exit !>(~))  (pure:m !>(~))";

// One run of the script. The texts are the outputs decoded as UTF-8 with U+FFFD for bad bytes.
struct ClickOutcome {
  ExitStatus status;
  std::string out;
  std::string err;
  bool stopped = false;  // ended at a bound (time, output); `err` then says which
  bool success() const { return status.success(); }
};

struct AllVersions {
  std::string vere;
  uint32_t zuse = 0;
  uint32_t lull = 0;
  uint32_t arvo = 0;
  uint32_t hoon = 0;
  uint32_t nock = 0;
  bool operator==(const AllVersions&) const = default;
};
// {"vere":"…","zuse":…,"lull":…,"arvo":…,"hoon":…,"nock":…}, compact, in this order.
std::string all_versions_to_json(const AllVersions& v);

// The search for the script, first hit wins: the resource folder (when known), then
// "resources/click" and the shell project folder's copy relative to the working directory, then
// "resources/click" beside the program, beside its folder and beside that folder's parent.
// Not found: "click binary 'click' not found. Tried paths: [\"…\", …]".
Result<std::string> find_click_binary(const App& app);
// The same with the two inputs spelled out (an empty text means unknown).
Result<std::string> find_click_binary_in(const std::string& resource_dir, const std::string& exe_path);
// The paths in the debug form of the not-found text: ["a", "b\"c"].
std::string debug_path_list(const std::vector<std::string>& paths);

// What a run may come to: its two outputs together, and each file that it (or anything it starts)
// writes, in its temporary folder or elsewhere.
inline constexpr size_t kClickMaxOutputBytes = size_t(4) << 20;
inline constexpr uint64_t kClickMaxFileBytes = uint64_t(8) << 20;

// Runs `script args...` with stdin on /dev/null and both outputs captured, in a process group of its
// own, with TMPDIR set to a private folder that is removed after the run. A run that outlasts the
// time bound or prints more than kClickMaxOutputBytes is killed with everything it started; its
// outcome is then a failure whose standard error says which. No process of the run can write a file
// past kClickMaxFileBytes: the step that tries is ended, and the script fails saying so. The error
// is the OS error of a failed start.
Result<ClickOutcome> execute_click_script(const std::string& script, const std::vector<std::string>& args);

// The bound on one run (120 s unless a test changed it).
std::chrono::milliseconds click_time_limit();
void set_click_time_limit(std::chrono::milliseconds limit);

// The commands. Each finds the script, runs it with "-kp", the pier path and its thread text, and
// reads the output. Refused (runs_elsewhere_text) while the ship runs in another folder than the
// pier path leads to now: click would ask another pier.
Result<std::string> scry_access_code(App& app, const std::string& pier_path);
Result<AllVersions> scry_all_versions(App& app, const std::string& pier_path);
Result<std::string> scry_kelvin_version(App& app, const std::string& pier_path);

// The output readers of the commands, on the decoded standard output.
std::string read_access_code_output(std::string_view out);
std::string read_kelvin_output(std::string_view out);
AllVersions read_all_versions_output(std::string_view out);

}  // namespace hollin::commands
