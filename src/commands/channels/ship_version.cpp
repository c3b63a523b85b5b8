#include "commands/channels/ship_version.h"

#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands/channels/channel_threads.h"
#include "commands/channels/conn.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

using noun::Noun;

// A cued reply may share subtrees; the revision search looks at no more nodes than this.
constexpr size_t kRevisionSearchBudget = 1u << 20;
constexpr std::string_view kExtractError = "Could not extract version info from response";
constexpr std::string_view kTooLarge = "Version info in response is too large: ";

Err too_many_entries() {
  return Err(std::string(kTooLarge) + "more than " + std::to_string(kMaxKelEntries) + " kelvin entries");
}
Err too_much_text() {
  return Err(std::string(kTooLarge) + "more than " + std::to_string(kMaxVersionTextBytes) + " bytes of text");
}

// Takes a text's bytes from the answer's budget.
Status take_text(std::string_view t, size_t* budget) {
  if (t.size() > *budget) return too_much_text();
  *budget -= t.size();
  return ok();
}

std::mutex g_host_mu;
std::string g_host;  // empty: the built-in host

// The text of an atom with bits that are valid UTF-8.
std::optional<std::string_view> text_of(const Noun& n) {
  if (!n.is_atom()) return std::nullopt;
  const auto& a = n.as_atom();
  if (a.bit_len() == 0 || !unicode::is_valid_utf8(a.text())) return std::nullopt;
  return a.text();
}

bool is_zero_atom(const Noun& n) { return n.is_atom() && n.as_atom().bit_len() == 0; }

// A tag that the unwrapping walks past: the atom 0, or printable text.
bool is_tag(const Noun& h) {
  if (is_zero_atom(h)) return true;
  auto t = text_of(h);
  if (!t) return false;
  for (char c : *t)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string before_dash(std::string_view s) {
  auto d = s.find('-');
  return std::string(d == std::string_view::npos ? s : s.substr(0, d));
}

}  // namespace

std::string version_info_to_json(const VersionInfo& v) {
  nlohmann::ordered_json j;
  j["non"] = v.non;
  j["rev"] = v.rev;
  j["kel"] = nlohmann::ordered_json::array();
  for (const auto& e : v.kel) {
    nlohmann::ordered_json k;
    k["lal"] = e.lal;
    k["num"] = e.num;
    j["kel"].push_back(std::move(k));
  }
  j["next_rev"] = v.next_rev ? nlohmann::ordered_json(*v.next_rev) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Noun> unwrap_khan_response(const Noun& n) {
  const Noun* cur = &n;
  while (cur->is_cell()) {
    if (!is_tag(cur->head())) return *cur;
    cur = &cur->tail();
  }
  return std::nullopt;
}

std::string normalize_vere_revision(std::string_view s) {
  if (s.size() >= 2 && s.substr(0, 2) == "~.") return std::string(s.substr(2));
  return std::string(s);
}

std::optional<std::string> find_vere_revision(const Noun& n) {
  std::vector<const Noun*> stack{&n};
  // A node that was searched once holds no revision, wherever else it appears.
  std::unordered_set<const void*> seen;
  size_t visited = 0;
  while (!stack.empty()) {
    const Noun* cur = stack.back();
    stack.pop_back();
    if (!seen.insert(cur->node()).second) continue;
    if (++visited > kRevisionSearchBudget) return std::nullopt;
    if (cur->is_cell()) {
      stack.push_back(&cur->tail());
      stack.push_back(&cur->head());
      continue;
    }
    auto t = text_of(*cur);
    if (t && t->size() >= 2 && t->substr(0, 2) == "~.") return normalize_vere_revision(*t);
  }
  return std::nullopt;
}

Result<std::vector<KelEntry>> parse_kel(const Noun& n, size_t* text_budget) {
  std::vector<KelEntry> out;
  const Noun* cur = &n;
  while (cur->is_cell()) {
    const Noun& e = cur->head();
    if (e.is_cell()) {
      if (out.size() == kMaxKelEntries) return too_many_entries();
      KelEntry k;
      if (auto t = text_of(e.head())) {
        HOLLIN_TRY(take_text(*t, text_budget));
        k.lal = std::string(*t);
      }
      if (e.tail().is_atom()) k.num = e.tail().as_atom().to_u64().value_or(0);
      out.push_back(std::move(k));
    }
    cur = &cur->tail();
  }
  return out;
}

Result<VersionInfo> read_version_reply(const Noun& reply) {
  auto r = unwrap_khan_response(reply);
  if (!r || !r->is_cell() || !r->head().is_cell()) return Err(std::string(kExtractError));
  const Noun& h = r->head();
  const Noun& t = r->tail();
  VersionInfo v;
  size_t text_left = kMaxVersionTextBytes;
  const Noun* x;
  const Noun* kel;
  if (h.head().is_cell()) {
    x = &h.head();
    kel = &h.tail();
    if (t.is_cell() && is_zero_atom(t.head())) {
      const Noun& inner = t.tail();
      if (inner.is_cell()) v.next_rev = find_vere_revision(inner);
      else if (auto text = text_of(inner)) v.next_rev = normalize_vere_revision(*text);
    }
  } else {
    x = &h;
    kel = &t;
  }
  if (!x->is_cell()) return Err(std::string(kExtractError));
  const Noun& x1 = x->head();
  const Noun& x2 = x->tail();
  if (auto text = text_of(x1)) v.non = std::string(*text);
  if (x2.is_cell()) v.rev = find_vere_revision(x2).value_or("");
  else if (auto text = text_of(x2)) v.rev = normalize_vere_revision(*text);
  HOLLIN_TRY(take_text(v.non, &text_left));
  HOLLIN_TRY(take_text(v.rev, &text_left));
  if (v.next_rev) HOLLIN_TRY(take_text(*v.next_rev, &text_left));
  auto entries = parse_kel(*kel, &text_left);
  if (!entries) return std::move(entries).take_error();
  v.kel = std::move(entries).value();
  return v;
}

std::string latest_revision_url() {
  std::lock_guard<std::mutex> lock(g_host_mu);
  return (g_host.empty() ? std::string(HOLLIN_BOOTSTRAP_HOST) : g_host) + "/vere/edge/last";
}

void set_bootstrap_host(std::string host) {
  std::lock_guard<std::mutex> lock(g_host_mu);
  g_host = std::move(host);
}

bool looks_like_revision(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < '0' || s[0] > '9') return false;
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == s.size()) return true;
  if (s[i] != '-' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    bool fine = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == '_' || c == '+';
    if (!fine) return false;
  }
  return true;
}

std::optional<std::string> fetch_latest_revision() {
  RunOptions opts;
  opts.timeout = std::chrono::seconds(20);  // curl bounds itself at 10 s; this is the backstop
  // --fail: an error page is a failed run, never a revision.
  auto run = run_capture({"curl", "-s", "--max-time", "10", "--location", "--fail", "--proto-redir", "=https",
                          latest_revision_url()},
                         opts);
  if (!run || !run->status.success() || !unicode::is_valid_utf8(run->out)) return std::nullopt;
  std::string text(unicode::trim(run->out));
  if (text.empty() || !looks_like_revision(text)) return std::nullopt;
  return text;
}

Result<VersionInfo> update_conn_version_state(const std::string& pier_path, ShipState& state) {
  // The socket is found through the folder, which may lead to another pier now.
  HOLLIN_TRY(state.check_runs_here(pier_path));
  auto info = [&]() -> Result<VersionInfo> {
    auto reply = send_conn_request(conn_socket_path(pier_path), khan_eval_request(kVersionThread));
    if (!reply) return std::move(reply).take_error();
    return read_version_reply(reply->noun);
  }();
  // The reply is gone; whatever it was made of goes back to the system.
  noun::release_spare_node_memory();
  if (!info) return info;

  std::optional<std::string> next;
  if (info->next_rev) {
    next = info->next_rev;
  } else if (auto latest = fetch_latest_revision()) {
    if (before_dash(*latest) != before_dash(info->rev)) next = std::move(latest);
  }

  {
    auto ships = state.ships.lock();
    for (auto& s : *ships) {
      if (s.pierPath != pier_path) continue;
      s.runtimeVersion = info->rev;
      for (const auto& k : info->kel)
        if (k.lal == "zuse") {
          s.zuseVersion = std::to_string(k.num);
          break;
        }
      s.nextRev = next;
      break;
    }
  }
  (void)state.save();
  return info;
}

namespace {

// The version queries under way, one per pier path at most, each with the count of asks for it.
// An ask while one runs only counts; the query runs once more when an ask came after its last
// attempt began, so that what it stores is read after the newest ask.
struct VersionQueries {
  std::mutex mu;
  std::map<std::string, uint64_t> asks;
};
VersionQueries& version_queries() {
  // Never destroyed: detached query threads use it until they end.
  static auto* q = new VersionQueries;
  return *q;
}

uint64_t asks_of(const std::string& pier_path) {
  auto& q = version_queries();
  std::lock_guard<std::mutex> lock(q.mu);
  auto it = q.asks.find(pier_path);
  return it == q.asks.end() ? 0 : it->second;
}

// Ends the query unless an ask came since `seen`.
bool finish_query(const std::string& pier_path, uint64_t seen) {
  auto& q = version_queries();
  std::lock_guard<std::mutex> lock(q.mu);
  auto it = q.asks.find(pier_path);
  if (it == q.asks.end() || it->second == seen) {
    if (it != q.asks.end()) q.asks.erase(it);
    return true;
  }
  return false;
}

}  // namespace

void run_version_query(const AppHandle& app, const std::string& pier_path) {
  for (;;) {
    uint64_t seen = 0;
    sleep_ms(3000);
    for (int attempt = 1;; ++attempt) {
      seen = asks_of(pier_path);
      auto r = update_conn_version_state(pier_path, app->state());
      if (r.ok() || attempt == 3) break;
      sleep_ms(30000);
    }
    if (finish_query(pier_path, seen)) return;
  }
}

size_t version_queries_running() {
  auto& q = version_queries();
  std::lock_guard<std::mutex> lock(q.mu);
  return q.asks.size();
}

void spawn_version_query(AppHandle app, std::string pier_path) {
  record_channel_thread("version " + pier_path);
  if (!channel_threads_recorder().start_threads) return;
  {
    auto& q = version_queries();
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.asks[pier_path]++ > 0) return;  // the running query takes it
  }
  try {
    std::thread([app = std::move(app), pier = pier_path] { run_version_query(app, pier); }).detach();
  } catch (const std::exception& e) {
    {
      auto& q = version_queries();
      std::lock_guard<std::mutex> lock(q.mu);
      q.asks.erase(pier_path);
    }
    eprintln("[hollin] Failed to start the version query thread for " + pier_path + ": " + e.what());
  }
}

}  // namespace hollin::commands
