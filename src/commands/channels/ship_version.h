// The runtime revision and kernel kelvins of a running ship, read through its conn.c socket, and the
// latest runtime revision from the vendor's bootstrap server; stored in the ship's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noun/noun.h"
#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

inline constexpr std::string_view kVersionThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  now=@da  bind:m  get-time  =/  cur=vere  "
    ".^(vere %$ /(scot %p our)//(scot %da now)/zen/ver)  (pure:m !>(cur))";

struct KelEntry {
  std::string lal;
  uint64_t num = 0;
  bool operator==(const KelEntry&) const = default;
};

struct VersionInfo {
  std::string non;
  std::string rev;
  std::vector<KelEntry> kel;
  std::optional<std::string> next_rev;  // named by the reply itself
  bool operator==(const VersionInfo&) const = default;
};
// {"non":…,"rev":…,"kel":[{"lal":…,"num":…}],"next_rev":… or null}, compact, in this order.
std::string version_info_to_json(const VersionInfo& v);

// A ship names a handful of kernel components with short texts. An answer is refused above these
// bounds: otherwise entries that share one long name in the reply (a backreference each) would
// each copy it, and a reply of a few KiB could become an answer of gigabytes.
inline constexpr size_t kMaxKelEntries = 256;
inline constexpr size_t kMaxVersionTextBytes = 64u << 10;  // non, rev, next_rev and every lal

// Reply readers.
// Walks past leading tags (0 or printable text) down the tails to the first cell whose head is
// structured data; none for an atom.
std::optional<noun::Noun> unwrap_khan_response(const noun::Noun& n);
// The first "~."-text atom, depth first, head before tail, without its "~.". Each shared node is
// looked at once and the walk gives up after a fixed number of nodes.
std::optional<std::string> find_vere_revision(const noun::Noun& n);
std::string normalize_vere_revision(std::string_view s);
// The kelvin list; an error once it holds more than kMaxKelEntries entries or its names more than
// `text_budget` bytes (the budget is reduced by what the names take).
Result<std::vector<KelEntry>> parse_kel(const noun::Noun& n, size_t* text_budget);
// Steps from a cued reply to the version info; "Could not extract version info from response",
// or "Version info in response is too large: ..." above the bounds.
Result<VersionInfo> read_version_reply(const noun::Noun& reply);

// The latest-revision address: the bootstrap host (a build setting, replaceable for tests) and
// "/vere/edge/last".
std::string latest_revision_url();
void set_bootstrap_host(std::string host);  // empty restores the built-in host
// Digits and dots, an optional "-suffix", at most 64 characters.
bool looks_like_revision(std::string_view text);
// curl's answer, trimmed, when it ran well and looks like a revision; none otherwise.
std::optional<std::string> fetch_latest_revision();

// Asks the ship (conn.c) and, unless the reply names the next revision, the bootstrap server;
// stores runtimeVersion, zuseVersion and nextRev, saves, and gives the reply's version info.
// Blocking; holds the ships lock only to store.
Result<VersionInfo> update_conn_version_state(const std::string& pier_path, ShipState& state);

// The version query thread's body: 3 s, then up to 3 attempts 30 s apart; the outcome is dropped.
// When spawn_version_query was called for the pier after the last attempt began, all of it once
// more, until no call came since.
void run_version_query(const AppHandle& app, const std::string& pier_path);
// Piers with a version query thread under way.
size_t version_queries_running();

}  // namespace hollin::commands
