/*
 * Follows a started runtime through its three pipes and turns what it prints into ship state, log
 * lines and events. start_io_threads gives each pipe a detached thread: the feeder passes queued
 * text to stdin, and the two readers log each line and run the parsers over it. What a reader
 * learns goes into the ship's record under the ships lock, and only while its run id is the one
 * claim_run last stored for the pier. The stdout reader also drives the life cycle: it marks the
 * ship running, starts the follow-up queries, and marks it stopped when the stream ends.
 */
#include "commands/ships/readers.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/channels/channel_threads.h"
#include "commands/ships/ship_name.h"
#include "commands/maintenance/ship_stats.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "state/ship_state.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

constexpr std::string_view kConnPrefix = "conn: listening on ";
constexpr std::string_view kMdnsPrefix = "mdns: ";
constexpr std::string_view kMdnsSuffix = " registered on all interfaces";
// Taken when a "web interface live on" line carries no readable localhost port.
constexpr uint16_t kDefaultWebPort = 8080;
// Taken when the pier reports live before a loopback port could be read.
constexpr uint16_t kFallbackLoopbackPort = 12321;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_version_char(char32_t c) {
  if (c == '-' || c == '.') return true;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The latest run id of each pier. `mu` guards both `current` and `next`; entries are replaced by a
// newer run, not removed when a run ends.
struct Runs {
  std::mutex mu;
  std::map<std::string, uint64_t> current;
  // One counter for all piers, so two runs never share an id, and 0 is never handed out.
  uint64_t next = 1;
};
Runs& runs() {
  static auto* r = new Runs;  // used by detached threads up to exit
  return *r;
}

// Finds the run's record under the ships lock and changes it, then saves whether or not it found one.
template <class F>
void update_record(ShipState& state, const std::string& pier, uint64_t run_id, F&& change) {
  {
    // The lock order is ships first, then the run table inside is_current_run. Holding the ships
    // lock across the check and the change keeps a new boot, which claims its run under the same
    // lock, from slipping in between. `change` therefore runs with the ships lock held, and the
    // save comes after its release.
    auto ships = state.ships.lock();
    if (is_current_run(pier, run_id)) {
      for (auto& s : *ships) {
        if (s.pierPath == pier) {
          change(s);
          break;
        }
      }
    }
  }
  (void)state.save();
}

}  // namespace

// "urbit 3.5-ab12 x" gives "3.5-ab12", stopping at the space; "urbit v3.5" gives "", because "v"
// is refused at once.
std::string parse_version(std::string_view line) {
  size_t at = line.find("urbit ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = unicode::trim(line.substr(at + 6));
  size_t i = 0, end = 0;
  while (i < rest.size()) {
    char32_t c = unicode::next_scalar(rest, i);
    if (!is_version_char(c)) break;
    // next_scalar has moved i past the character, so end advances only over accepted ones and the
    // cut never splits a multi-byte character.
    end = i;
  }
  return std::string(rest.substr(0, end));
}

std::optional<uint16_t> parse_port(std::string_view line) {
  constexpr std::string_view key = "localhost:";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  rest = rest.substr(0, rest.find(key));
  uint32_t v = 0;
  size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    ++digits;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next step and 655359 after it,
    // which cannot overflow. "localhost:70000" is refused at its fifth digit.
    if (v > 65535) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<std::string> parse_conn_port(std::string_view line) {
  size_t at = line.find(kConnPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = unicode::trim(line.substr(at + kConnPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> parse_mdns_azimuth_name(std::string_view line) {
  if (!contains(line, kMdnsPrefix)) return std::nullopt;  // most lines: no trimming needed to tell
  std::string_view t = unicode::trim(line);
  // At least one byte must remain for the name. The check also keeps the length subtractions below
  // from wrapping. With 6 bytes of prefix and 29 of suffix, a trimmed line of 35 bytes is refused,
  // while "mdns: ~zod registered on all interfaces" has 39 and leaves "~zod".
  if (t.size() <= kMdnsPrefix.size() + kMdnsSuffix.size()) return std::nullopt;
  if (t.substr(0, kMdnsPrefix.size()) != kMdnsPrefix) return std::nullopt;
  if (t.substr(t.size() - kMdnsSuffix.size()) != kMdnsSuffix) return std::nullopt;
  std::string_view mid = t.substr(kMdnsPrefix.size(), t.size() - kMdnsPrefix.size() - kMdnsSuffix.size());
  while (!mid.empty() && mid.front() == '~') mid.remove_prefix(1);
  return "~" + std::string(mid);
}

uint64_t claim_run(const std::string& pier_path) {
  auto& r = runs();
  std::lock_guard<std::mutex> lock(r.mu);
  uint64_t id = r.next++;
  r.current[pier_path] = id;
  return id;
}

bool is_current_run(const std::string& pier_path, uint64_t run_id) {
  auto& r = runs();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.current.find(pier_path);
  return it != r.current.end() && it->second == run_id;
}

void run_stdin_feeder(Receiver<std::string> lines, Fd stdin_pipe) {
  while (auto text = lines.recv()) {
    // Written straight to the pipe so the line reaches the runtime at once; a failed write (the
    // runtime has gone) is ignored and the feeder waits for the next line.
    (void)write_all(stdin_pipe.get(), *text + "\n");
  }
  // Reached once the channel gives no more lines; failed writes do not lead here.
  stdin_pipe.reset();
}

void run_stdout_reader(AppHandle app, std::string pier, uint64_t run_id, Fd stdout_pipe, SizeRefresh refresh,
                       std::function<void()> on_live_or_end) {
  ShipState& state = app->state();
  LineReader reader(std::move(stdout_pipe), kOutputReadGap);
  bool version_found = false;
  bool conn_found = false;
  bool lens_started = false;
  std::optional<uint16_t> last_loopback_port;
  // What the runtime printed goes to the log file in one write before the pipe is waited on.
  std::optional<ShipLog> log(std::in_place, app, pier);
  // The tests below are independent, not alternatives: one line may match several of them.
  while (auto got = log->next_line(reader)) {
    const std::string& line = *got;
    log->emit(line);

    // The length bound is in bytes. A line that yields no version leaves the flag unset, so a
    // later one is tried.
    if (!version_found && contains(line, "urbit ") && line.size() <= 99) {
      std::string v = parse_version(line);
      version_found = !v.empty();
      if (version_found) update_record(state, pier, run_id, [&](ShipInfo& s) { s.runtimeVersion = v; });
    }
    if (!conn_found && contains(line, "conn: listening on")) {
      auto c = parse_conn_port(line);
      conn_found = c.has_value();
      if (c) {
        update_record(state, pier, run_id, [&](ShipInfo& s) { s.connPort = *c; });
        log->emit("[hollin] Connection endpoint: " + *c);
      }
    }
    // Not limited to the first match: a later line replaces the port, and the live test below uses
    // the latest value.
    if (contains(line, "loopback live on")) {
      last_loopback_port = parse_port(line);
      if (last_loopback_port) {
        uint16_t p = *last_loopback_port;
        update_record(state, pier, run_id, [&](ShipInfo& s) { s.loopbackPort = p; });
      }
    }
    if (auto name = parse_mdns_azimuth_name(line)) save_azimuth_name(app, pier, *name);
    if (contains(line, "web interface live on")) {
      uint16_t port = parse_port(line).value_or(kDefaultWebPort);
      std::string url = "http://localhost:" + std::to_string(port);
      // The record is changed before ship-ready goes out, so a listener that looks the ship up
      // finds the URL and status already set.
      update_record(state, pier, run_id, [&](ShipInfo& s) {
        s.url = url;
        s.status = "running";
      });
      if (refresh == SizeRefresh::Yes) (void)refresh_ship_size(app, state, pier);
      log->emit("[hollin] Ship URL " + url);
      app->emit("ship-ready", nlohmann::json{{"pier_path", pier}, {"port", port}, {"url", url}});
      spawn_version_query(app, pier);
    }
    // Matches lines such as "pier (12): live". The flag keeps a repeated line from starting the
    // fetches again.
    if (!lens_started && contains(line, "pier (") && contains(line, "): live")) {
      uint16_t port;
      if (last_loopback_port) {
        port = *last_loopback_port;
      } else {
        log->emit("[hollin] Warning: loopback port unknown, falling back to 12321");
        port = kFallbackLoopbackPort;
      }
      spawn_access_code_fetch(app, pier, port);
      spawn_azimuth_name_fetch(app, pier, port);
      lens_started = true;
      // The exchange empties the hook before calling it, so the check after the loop finds nothing
      // left to run.
      if (on_live_or_end) std::exchange(on_live_or_end, nullptr)();
    }
  }

  reader.close();
  log.reset();  // what waits is written before the ship is marked stopped
  // Covers a runtime that ended without ever printing the live line.
  if (on_live_or_end) std::exchange(on_live_or_end, nullptr)();
  // Drops what held only for the live process; runtimeVersion stays. If a newer run has been
  // claimed, the record is left alone.
  update_record(state, pier, run_id, [](ShipInfo& s) {
    s.status = "stopped";
    s.pid.reset();
    s.url.clear();
    s.loopbackPort.reset();
    s.connPort.reset();
  });
  if (refresh == SizeRefresh::Yes) (void)refresh_ship_size(app, state, pier);
  app->emit("ship-exited", nlohmann::json{{"pier_path", pier}});
}

void run_stderr_reader(AppHandle app, std::string pier, uint64_t run_id, Fd stderr_pipe) {
  ShipState& state = app->state();
  LineReader reader(std::move(stderr_pipe), kOutputReadGap);
  bool version_found = false;
  ShipLog log(app, pier);
  // A read failure ends the reader like the end of the stream does, so a broken pipe never spins.
  while (auto got = log.next_line(reader)) {
    const std::string& line = *got;
    log.emit("[stderr] " + line);
    // Once a version is known, further lines are only logged.
    if (version_found) continue;
    if (contains(line, "urbit ") && line.size() <= 99) {
      std::string v = parse_version(line);
      if (!v.empty()) {
        update_record(state, pier, run_id, [&](ShipInfo& s) { s.runtimeVersion = v; });
        version_found = true;
        continue;
      }
    }
    // parse_version needs "urbit " here too, and shorter lines were already tried above with the
    // same parser. In effect this adds lines of 100 to 149 bytes that also mention vere.
    if ((contains(line, "vere:") || contains(line, "vere ")) && line.size() < 150) {
      std::string v = parse_version(line);
      if (v.empty()) continue;
      {
        auto ships = state.ships.lock();
        if (is_current_run(pier, run_id)) {
          for (auto& s : *ships) {
            if (s.pierPath != pier) continue;
            // This weaker match only fills an empty version, whereas the shorter line above
            // overwrites. If a version is already there, the flag stays unset and a later short
            // line can still replace it.
            if (s.runtimeVersion.empty()) {
              s.runtimeVersion = v;
              version_found = true;
            }
            break;
          }
        }
      }
      (void)state.save();
    }
  }
  reader.close();
}

Status start_io_threads(const AppHandle& app, const std::string& pier_path, uint64_t run_id,
                        Receiver<std::string> lines, RuntimePipes pipes, SizeRefresh refresh,
                        std::function<void()> on_live_or_end) {
  // std::thread throws when the system refuses a thread. Threads started before that are detached
  // and keep running, so an error does not mean that none started.
  try {
    // Each closure owns what its thread uses, since a detached thread can outlive this call and
    // its arguments. `mutable` lets the body move those captures on into the reader.
    std::thread([lines = std::move(lines), in = std::move(pipes.in)]() mutable {
      run_stdin_feeder(std::move(lines), std::move(in));
    }).detach();
    std::thread([app, pier_path, run_id, out = std::move(pipes.out), refresh,
                 hook = std::move(on_live_or_end)]() mutable {
      run_stdout_reader(std::move(app), std::move(pier_path), run_id, std::move(out), refresh, std::move(hook));
    }).detach();
    std::thread([app, pier_path, run_id, err = std::move(pipes.err)]() mutable {
      run_stderr_reader(std::move(app), std::move(pier_path), run_id, std::move(err));
    }).detach();
  } catch (const std::system_error& e) {
    return Err(std::string("Failed to start the ship's I/O threads: ") + e.what());
  }
  return ok();
}

}  // namespace hollin::commands
