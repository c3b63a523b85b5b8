// End to end: the self-update in the real window. The feed is served by a loopback https server
// that the test build's update host points at, signed with a key made for the run, and the
// program file to replace is a stand-in named by APPIMAGE. The program's folder stands for the
// AppImage's mount (APPDIR): a mount table of the test's says it is a FUSE mount.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "http_server.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/appimage_layout.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;
using test::HttpReply;
using namespace std::chrono_literals;

const std::string kNewProgram = test::fake_appimage("updated\n" + std::string(400000, 'u'));
const std::string kOldProgram = test::fake_appimage("the program as installed");

// Records, from here on, the commands the page sends and every text of the banner's status line;
// a restart is noted but kept from the program, so that the window stays to be looked at.
const char* kRecorder = R"JS(
  const seen = { cmds: [], texts: [] };
  window.__updateSeen = seen;
  window.addEventListener("hollin:invoke", (ev) => {
    const call = JSON.parse(ev.detail);
    seen.cmds.push(call.cmd);
    if (call.cmd === "plugin:process|restart") ev.stopImmediatePropagation();
  }, true);
  const banner = document.querySelector(".update-banner");
  new MutationObserver(() => {
    const status = banner.querySelector(".update-status");
    const text = status ? status.textContent : "";
    if (text && seen.texts[seen.texts.length - 1] !== text) seen.texts.push(text);
  }).observe(banner, { subtree: true, childList: true, characterData: true });
  return true;
)JS";

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    server_ = std::make_unique<test::HttpServer>(test::Tls::On);
    signer_ = std::make_unique<test::MinisignSigner>();
    char real[PATH_MAX];
    ASSERT_NE(::realpath(path::parent(HOLLIN_BINARY).value_or("/").c_str(), real), nullptr);
    const std::string appdir = real;
    test::write_text(dir_->sub("mountinfo"), test::mountinfo_line(appdir, "fuse.hollin-e2e") + "\n");
    auto w = AppWindow::start({{"APPIMAGE", program()},
                               {"APPDIR", appdir},
                               {"HOLLIN_TEST_MOUNTINFO", dir_->sub("mountinfo")},
                               {"HOLLIN_TEST_UPDATE_HOST", server_->base_url()},
                               {"HOLLIN_TEST_UPDATE_PUBKEY", signer_->public_key_base64()},
                               {"HOLLIN_TEST_UPDATE_CA", server_->ca_file()}});
    ASSERT_TRUE(w.ok()) << w.error();
    window_ = std::move(w).value();
    window_->write_registry({});
  }
  static void TearDownTestSuite() {
    window_.reset();  // the program goes before its server and files
    server_.reset();
    signer_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    test::write_text(program(), kOldProgram);
    ASSERT_EQ(::chmod(program().c_str(), 0644), 0);
  }
  void TearDown() override {
    if (window_ != nullptr) (void)window_->close();
  }

  static std::string program() { return dir_->sub("Hollin.AppImage"); }

  // The feed of `version`, its release downloaded in pieces a little apart so that the page
  // shows the progress between them; with `hold`, the second half waits for release_held().
  static void serve(const std::string& version, const std::string& signature, bool hold = false) {
    const std::string file = "/Hollin-" + version + ".AppImage";
    json feed = {{"version", version},
                 {"notes", "Sturdier boots"},
                 {"pub_date", "2025-05-01T12:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", server_->url(file)}, {"signature", signature}}}}}};
    server_->route("/updates/linux-x86_64/latest.json", HttpReply::text(200, feed.dump()));
    HttpReply download;
    for (size_t at = 0; at < kNewProgram.size(); at += 100000) download.pieces.push_back(kNewProgram.substr(at, 100000));
    download.piece_delay = 300ms;
    if (hold) download.hold_after_pieces = download.pieces.size() / 2;
    server_->route(file, download);
  }

  void expect_program_untouched() {
    EXPECT_EQ(test::read_text(program()), kOldProgram);
    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::HttpServer> server_;
  static inline std::unique_ptr<test::MinisignSigner> signer_;
  static inline std::unique_ptr<AppWindow> window_;
};

TEST_F(UpdaterEndToEnd, BannerInstallsTheReleaseOverTheAppImageAndAsksForTheRestart) {
  serve("0.1.7", signer_->release_signature_base64(kNewProgram, "hollin_0.1.7_x86_64.AppImage"), true);
  ASSERT_TRUE(window_->open().ok());
  AppWindow& w = *window_;
  ASSERT_TRUE(test::wait_until([&] { return w.find_text("Version 0.1.7 is available: Sturdier boots").ok(); }))
      << "no banner";
  EXPECT_TRUE(w.find_text("Update available").ok());
  ASSERT_EQ(w.run(kRecorder).value_or(json()), true);

  auto update_now = w.find_role("button", "Update Now");
  ASSERT_TRUE(update_now.ok()) << update_now.error();
  ASSERT_TRUE(w.click(*update_now).ok());
  json seen;
  // The second half of the download waits until the page has shown a step between the ends.
  auto between_step = [](const json& texts) {
    for (const auto& t : texts.is_array() ? texts : json::array()) {
      const std::string text = t.is_string() ? t.get<std::string>() : "";
      if (text.rfind("Downloading update… ", 0) == 0 && text != "Downloading update… 0%" &&
          text != "Downloading update… 100%")
        return true;
    }
    return false;
  };
  ASSERT_TRUE(test::wait_until(
      [&] {
        seen = w.run("return window.__updateSeen;").value_or(json());
        return between_step(seen["texts"]);
      },
      30s))
      << seen.dump();
  server_->release_held();
  ASSERT_TRUE(test::wait_until(
      [&] {
        seen = w.run("return window.__updateSeen;").value_or(json());
        const json& cmds = seen["cmds"];
        return cmds.is_array() && std::find(cmds.begin(), cmds.end(), "plugin:process|restart") != cmds.end();
      },
      30s))
      << seen.dump();

  // The commands of the install, in order.
  std::vector<std::string> install_cmds;
  for (const auto& c : seen["cmds"])
    if (c != "get_running_ships") install_cmds.push_back(c.get<std::string>());
  EXPECT_EQ(install_cmds, (std::vector<std::string>{"plugin:updater|download_and_install", "fix_appimage_permissions",
                                                    "plugin:process|restart"}));
  // The progress texts: preparing, some percent steps (the first chunk may come with the start, so
  // 0% need not show), complete, restarting.
  std::vector<std::string> texts = seen["texts"].get<std::vector<std::string>>();
  ASSERT_GE(texts.size(), 4u) << seen.dump();
  EXPECT_EQ(texts.front(), "Preparing update download…");
  EXPECT_EQ(texts.back(), "Restarting into updated version…");
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("Download complete. Installing update…")) << seen.dump();
  bool between = false;
  for (const auto& t : texts)
    between |= t.rfind("Downloading update… ", 0) == 0 && t != "Downloading update… 0%" && t != "Downloading update… 100%";
  EXPECT_TRUE(between) << seen.dump();

  EXPECT_EQ(test::read_text(program()), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterEndToEnd, CommandsFromThePage) {
  serve("0.1.8", signer_->release_signature_base64("some other program", "hollin_0.1.8_x86_64.AppImage"));
  ASSERT_TRUE(window_->open().ok());
  AppWindow& w = *window_;

  json check = w.invoke("plugin:updater|check");
  ASSERT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["value"]["version"], "0.1.8");
  uint64_t rid = check["value"]["rid"].get<uint64_t>();

  // A channel must be one of the updater's own names, never another event of the program.
  EXPECT_EQ(w.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"channel", "ship-log"}}),
            json({{"ok", false},
                  {"error",
                   "invalid args `channel` for command `download_and_install`: a channel name is updater-progress- "
                   "followed by letters, digits or hyphens"}}));
  EXPECT_EQ(w.invoke("plugin:updater|download_and_install", {{"rid", rid}, {"channel", "updater-progress-e2e"}}),
            json({{"ok", false}, {"error", "signature verification failed: the signature does not match the data"}}));
  expect_program_untouched();

  serve("0.1.6", signer_->release_signature_base64(kNewProgram, "hollin_0.1.6_x86_64.AppImage"));
  EXPECT_EQ(w.invoke("plugin:updater|check"), json({{"ok", true}, {"value", nullptr}}));
}

}  // namespace
}  // namespace hollin::e2e
