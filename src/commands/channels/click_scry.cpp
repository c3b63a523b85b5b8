/*
 * Asks a running ship for its access code, kelvin or component versions by running the click
 * script and picking the answer out of its printed text. Each query first checks that the pier
 * runs here, then finds the script, runs it under limits on time, output and file size, and hands
 * the output to a reader of its own. The readers search for markers rather than parse the whole
 * text, so text around the answer does not disturb them. The time limit is shared by all runs and
 * may be changed from any thread.
 */
#include "commands/channels/click_scry.h"

#include <unicode/uchar.h>

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/numbers.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "state/ship_state.h"

namespace hollin::commands {
namespace {

// Must match the start of the text run_capture gives at its time bound: execute_click_script tells
// a timeout from other failures by this text alone.
constexpr std::string_view kRunTimedOutPrefix = "timed out after ";
std::atomic<int64_t> g_time_limit_ms{120'000};

// Covers the Unicode categories Nd, Nl and No, so it also accepts digits of other scripts; callers
// that need a value must still check for ASCII.
bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Takes characters from `pos` while `keep` holds; gives the run and leaves `pos` after it.
template <class Pred>
std::string_view take_run(std::string_view text, size_t pos, Pred keep) {
  size_t i = pos;
  while (i < text.size()) {
    size_t next = i;
    char32_t c = unicode::next_scalar(text, next);
    if (!keep(c)) break;
    // Moves on only past an accepted character, so the run ends on a character boundary.
    i = next;
  }
  // A `pos` equal to the text's size gives an empty run; one beyond it would make substr throw.
  return text.substr(pos, i - pos);
}

size_t skip_white_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t next = pos;
    if (!unicode::is_white_space(unicode::next_scalar(text, next))) break;
    pos = next;
  }
  return pos;
}

std::string_view numeric_run(std::string_view text, size_t pos) { return take_run(text, pos, is_numeric); }
std::string_view version_run(std::string_view text, size_t pos) {
  return take_run(text, pos, [](char32_t c) { return c == U'.' || is_numeric(c); });
}
// Empty unless text[pos] is "%"; the run after it, without the "%".
std::string_view code_word_run(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '%') return {};
  return take_run(text, pos + 1, [](char32_t c) { return c == U'-' || is_alphabetic(c) || is_numeric(c); });
}

// The number after a marker such as "[%zuse": white space skipped, ASCII digits only, at most 2^32-1.
uint32_t marked_number(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  std::string_view run = numeric_run(text, skip_white_space(text, at + marker.size()));
  if (run.empty()) return 0;
  uint64_t v = 0;
  for (char c : run) {
    // The run may hold numerals outside ASCII; their bytes fail this test and the whole number
    // reads as 0, the same as a missing marker.
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the run is:
    // 4294967295 is kept, 4294967296 gives 0.
    if (v > 0xFFFF'FFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}

void append_debug_char(std::string& out, char32_t c) {
  char buf[16];
  switch (c) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  unicode::append_utf8(out, c);
}

std::vector<std::string> click_args(const std::string& pier_path, std::string_view thread,
                                    std::optional<std::string_view> dep = std::nullopt) {
  std::vector<std::string> a{"-kp", pier_path, std::string(thread)};
  if (dep) a.emplace_back(*dep);
  return a;
}

}  // namespace

// The ordered object keeps the keys in the order they are set here, where a plain json object
// would sort them. Bytes in a string that are not UTF-8 are replaced, as dump would otherwise
// throw on them.
std::string all_versions_to_json(const AllVersions& v) {
  nlohmann::ordered_json j;
  j["vere"] = v.vere;
  j["zuse"] = v.zuse;
  j["lull"] = v.lull;
  j["arvo"] = v.arvo;
  j["hoon"] = v.hoon;
  j["nock"] = v.nock;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string debug_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t k = 0; k < paths.size(); ++k) {
    if (k) out += ", ";
    out += '"';
    const std::string& p = paths[k];
    // Bytes that are not UTF-8 are shown as \xNN, the rest character by character.
    size_t i = 0;
    while (i < p.size()) {
      size_t len = 1;
      unsigned char b = static_cast<unsigned char>(p[i]);
      // The lead byte gives the length of the sequence. A stray continuation byte (0x80 to 0xBF)
      // keeps length 1, fails the UTF-8 check below and is shown as hex.
      if (b >= 0xF0) len = 4;
      else if (b >= 0xE0) len = 3;
      else if (b >= 0xC0) len = 2;
      std::string_view seq = std::string_view(p).substr(i, len);
      // The size differs from the length when the path ends inside a sequence: a final lone 0xC3
      // is written as \xC3. Only that one byte is passed over, so the bytes after it are examined
      // afresh.
      if (b >= 0x80 && (seq.size() != len || !unicode::is_valid_utf8(seq))) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        out += buf;
        ++i;
        continue;
      }
      size_t j = 0;
      append_debug_char(out, unicode::next_scalar(seq, j));
      i += len;
    }
    out += '"';
  }
  out += "]";
  return out;
}

// Returns the first path that exists: the resource folder, then two paths relative to the working
// directory, then the executable's folder and up to two folders above it. For /a/b/c/app those
// last are /a/b/c, /a/b and /a, each with resources/click added. An empty argument skips its own
// paths, and the error lists every path tried, in order.
Result<std::string> find_click_binary_in(const std::string& resource_dir, const std::string& exe_path) {
  std::vector<std::string> tried;
  if (!resource_dir.empty()) {
    std::string p = path::join(resource_dir, "resources/click");
    tried.push_back(p);
    if (fs::exists(p)) return p;
  }
  std::vector<std::string> candidates{"resources/click", std::string(kShellProjectFolder) + "/resources/click"};
  if (!exe_path.empty()) {
    if (auto dir = path::parent(exe_path)) {
      candidates.push_back(path::join(*dir, "resources/click"));
      if (auto up = path::parent(*dir)) {
        candidates.push_back(path::join(*up, "resources/click"));
        if (auto top = path::parent(*up)) candidates.push_back(path::join(*top, "resources/click"));
      }
    }
  }
  for (auto& c : candidates) {
    tried.push_back(c);
    if (fs::exists(c)) return c;
  }
  return Err("click binary 'click' not found. Tried paths: " + debug_path_list(tried));
}

Result<std::string> find_click_binary(const App& app) {
  return find_click_binary_in(app.resource_dir(), app.exe_path());
}

std::chrono::milliseconds click_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }
void set_click_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

// A run ended at the time bound or the output cap comes back as an outcome with `stopped` set and
// the reason in `err`. Other failures of run_capture, or of making the temporary folder, come back
// as an error. Callers therefore have to look at both the result and the outcome.
Result<ClickOutcome> execute_click_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  // Read once, so the limit applied and the one named in the message agree even if another thread
  // changes it during the run.
  auto limit = click_time_limit();
  opts.timeout = limit;
  // The script starts the runtime and nc; a hung run is ended with all of them.
  opts.own_process_group = true;
  // A run that is killed never cleans up after itself: its temporary files go into a folder of
  // its own, which is removed here whatever happened.
  auto tmp = fs::make_private_temp_dir("hollin-click-");
  if (!tmp) return std::move(tmp).take_error();
  opts.env_set["TMPDIR"] = tmp.value();
  // What the script and the runtime steps it starts may write: no file of theirs, in that folder
  // or anywhere, grows past the cap, whatever a runtime prints into it. The kernel holds them to
  // it (the write that reaches the cap ends its writer with SIGXFSZ), and the script says which
  // of its steps it was.
  opts.file_size_limit = kClickMaxFileBytes;
  opts.max_output = kClickMaxOutputBytes;
  auto run = run_capture(argv, opts);
  (void)fs::remove_all(tmp.value());
  // Builds the outcome of a run that was cut short: signal 9, no output, and the reason where the
  // script's error text would be.
  auto stopped = [](std::string why) {
    ClickOutcome o;
    o.status.signal = 9;
    o.stopped = true;
    o.err = std::move(why);
    return o;
  };
  if (!run) {
    // run_capture fails at the start (an OS error text), at the time bound or at the output cap.
    if (run.error().rfind(kRunTimedOutPrefix, 0) == 0) {
      char buf[96];
      // Three significant digits without trailing zeros: 120000 ms prints as 120 and 1500 ms as
      // 1.5.
      std::snprintf(buf, sizeof buf, "click did not finish within %.3g s and was stopped",
                    static_cast<double>(limit.count()) / 1000.0);
      return stopped(buf);
    }
    if (run.error() == too_much_output_text(kClickMaxOutputBytes))
      return stopped("click printed more than " + size_cap_text(kClickMaxOutputBytes) + " and was stopped");
    return std::move(run).take_error();
  }
  ClickOutcome o;
  o.status = run->status;
  o.out = unicode::lossy(run->out);
  o.err = unicode::lossy(run->err);
  return o;
}

// Reads the word after "%noun", without its "%": "%noun %abc-def]" gives "abc-def", as the bracket
// ends the run. When the marker or the word is missing, the whole trimmed output is returned, so a
// caller can get text that is no code.
std::string read_access_code_output(std::string_view out) {
  size_t at = out.find("%noun");
  if (at != std::string_view::npos) {
    std::string_view word = code_word_run(out, skip_white_space(out, at + 5));
    if (!word.empty()) return std::string(word);
  }
  return std::string(unicode::trim(out));
}

std::string read_kelvin_output(std::string_view out) {
  size_t k = out.find("/sys/kelvin:");
  if (k != std::string_view::npos) {
    // 12 is the length of "/sys/kelvin:". Searching from there on ignores any "[%zuse" printed
    // earlier.
    std::string_view after = out.substr(k + 12);
    size_t z = after.find("[%zuse");
    if (z != std::string_view::npos) {
      // The digits are returned as text: "[%zuse 409]" gives "409". Without them the trimmed
      // output is returned.
      std::string_view run = numeric_run(after, skip_white_space(after, z + 6));
      if (!run.empty()) return std::string(run);
    }
  }
  return std::string(unicode::trim(out));
}

// Each field is searched for on its own, so one missing marker does not affect the others; a
// number that is missing or unreadable becomes 0.
AllVersions read_all_versions_output(std::string_view out) {
  AllVersions v;
  size_t at = out.find("'~.");
  // The version starts right after the three characters of the marker and runs over digits and
  // dots: "'~.3.2'" gives "3.2".
  if (at != std::string_view::npos) v.vere = std::string(version_run(out, at + 3));
  v.zuse = marked_number(out, "[%zuse");
  v.lull = marked_number(out, "[%lull");
  v.arvo = marked_number(out, "[%arvo");
  v.hoon = marked_number(out, "[%hoon");
  v.nock = marked_number(out, "[%nock");
  return v;
}

Result<std::string> scry_access_code(App& app, const std::string& pier_path) {
  // Comes first, so a pier that fails the check is refused before any script is looked for or
  // started.
  HOLLIN_TRY(app.state().check_runs_here(pier_path));
  auto script = find_click_binary(app);
  if (!script) return std::move(script).take_error();
  auto run = execute_click_script(*script, click_args(pier_path, kClickAccessCodeThread));
  if (!run) return Err("failed to execute click for access code: " + run.error());
  if (!run->success()) return Err("click failed to get access code: " + run->err);
  return read_access_code_output(run->out);
}

Result<std::string> scry_kelvin_version(App& app, const std::string& pier_path) {
  HOLLIN_TRY(app.state().check_runs_here(pier_path));
  auto script = find_click_binary(app);
  if (!script) return std::move(script).take_error();
  auto run = execute_click_script(*script, click_args(pier_path, kClickKelvinThread));
  if (!run) return Err("failed to execute click for kelvin version: " + run.error());
  if (!run->success()) return Err("click failed to get kelvin version: " + run->err);
  return read_kelvin_output(run->out);
}

Result<AllVersions> scry_all_versions(App& app, const std::string& pier_path) {
  HOLLIN_TRY(app.state().check_runs_here(pier_path));
  auto script = find_click_binary(app);
  if (!script) return std::move(script).take_error();
  auto run = execute_click_script(*script, click_args(pier_path, kClickVereThread, "/sur/hood/hoon"));
  if (!run) return Err("failed to execute click for all versions: " + run.error());
  // A stopped run has no output to speak of; say why rather than call it empty.
  if (run->stopped) return Err("click failed to get versions: " + run->err);
  // Tested before the exit status, so a run that failed without printing anything gets this
  // message and not its own error text.
  if (unicode::trim(run->out).empty())
    return Err("click returned empty output (ship may not be ready or thread failed)");
  if (!run->success()) return Err("click failed to get versions: " + run->err);
  return read_all_versions_output(run->out);
}

}  // namespace hollin::commands
