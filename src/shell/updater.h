// The self-update component without the window: the update feed, the signed download and the
// install over the AppImage. The shell's commands plugin:updater|check, download, install and
// download_and_install call it on worker threads.
//
// The feed is `latest.json` at the configured endpoint ({{target}} and {{arch}} filled in): a JSON
// object with `version`, `notes`, `pub_date` and `platforms`, whose entry "linux-x86_64" holds
// the release's `url` and `signature` (the Base64 of a minisign signature file). Everything is
// fetched over https only, also across redirects, with a time limit and size caps, and nothing is
// written next to the program file before the whole download has passed the signature check
// against the configured key. The signature alone does not say which release it is, so its signed
// trusted comment must name the release file of the offered version exactly, as the signing tool
// writes it ("file:hollin_0.1.7_x86_64.AppImage"): an older or other signed release cannot be
// passed off as the one on offer. Only the AppImage this process runs from is replaced
// (update_target), and only by a release that is a type-2 AppImage for this machine itself
// ("refusing to install the update over {path}: the downloaded release is not an AppImage", or
// "... is an AppImage for another machine", otherwise).
//
// Error texts are worded so that the page can tell them apart: a feed that does not parse says
// "error decoding response body", a signature that does not verify says "signature" with
// "invalid", "mismatch" or "verification", and a failed write says "failed to install".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "platform/result.h"

namespace hollin::shell::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

inline constexpr std::string_view kNotConfigured = "updates are not configured for this build";

struct Settings {
  std::string endpoint;  // the template, with {{target}} and {{arch}}
  std::string pubkey;    // Base64 of a minisign public-key file; empty: updates are not configured
  std::string name;      // the program's package name, which release files begin with
  app::SemVer current;   // the running program's version
  std::optional<std::string> ca_file;  // an extra trust root (tests); the system roots otherwise
  std::chrono::milliseconds feed_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  uint64_t feed_cap = 1 << 20;                  // latest.json is a few hundred bytes
  uint64_t download_cap = uint64_t{1} << 30;  // held in memory until verified
};

// From the compiled-in component settings ("updater": endpoints[0] and pubkey) and the package
// name and version.
Settings settings_from(const app::AppContext& ctx);

// The template with {{target}} = "linux" and {{arch}} = "x86_64".
std::string fill_endpoint(std::string_view tmpl);

struct Release {
  std::string version;  // as the feed writes it
  app::SemVer semver;
  std::string notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> url;        // of this platform, when the feed has it
  std::optional<std::string> signature;  // likewise
};

// Reads latest.json. "error decoding response body: {reason}" when it is not such a document.
[[nodiscard]] Result<Release> parse_feed(std::string_view body);

// One message of a download's progress channel: {"event": "Started", "data": {"contentLength": n}}
// (no contentLength when the size is unknown), {"event": "Progress", "data": {"chunkLength": n}}
// per received chunk, then {"event": "Finished"}. Called on the downloading thread, in order.
using ProgressFn = std::function<void(const nlohmann::json& message)>;

// Thread-safe: calls may run on several worker threads at once. Every call blocks until done.
class Updater {
 public:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  // JSON null when the feed's version is not newer than the running one; otherwise
  // {"rid", "currentVersion", "version", "date", "body"}, where rid is the handle that the
  // download calls take.
  [[nodiscard]] Result<nlohmann::json> check();

  // Downloads and verifies the release, keeping it for install() (in place of any other release
  // downloaded before).
  [[nodiscard]] Status download(uint64_t rid, const ProgressFn& progress);
  // Installs a release that download() fetched and verified.
  [[nodiscard]] Status install(uint64_t rid);
  // Both; the program file is looked up first, so a program that cannot be replaced downloads
  // nothing.
  [[nodiscard]] Status download_and_install(uint64_t rid, const ProgressFn& progress);

  // How many check results are kept for later downloads; older handles are dropped.
  static constexpr size_t kKeptReleases = 16;

 private:
  struct Pending {
    Release release;
    std::shared_ptr<const std::string> verified;  // the downloaded program once it passed; under mu_
  };

  std::shared_ptr<Pending> find(uint64_t rid);
  void drop(uint64_t rid);
  Result<std::string> fetch_verified(const Release& release, const ProgressFn& progress);

  Settings settings_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace hollin::shell::updater
