// End to end: the self-update commands from the real page, the feed served by a loopback https
// server that the test build's update host points at, and a stand-in program file as APPIMAGE.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_server.h"
#include "platform/fs.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "webdriver.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;
using test::HttpReply;

const std::string kNewProgram = "#!/bin/sh\necho updated\n" + std::string(200000, 'u');
const std::string kOldProgram = "the program as installed";

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    server_ = new test::HttpServer(test::Tls::On);
    signer_ = new test::MinisignSigner;
    fs::create_dir_all(dir_->sub("data/hollin")).ok();
    fs::create_dir_all(dir_->sub("apps")).ok();
    auto d = WebDriver::start({{"XDG_DATA_HOME", dir_->sub("data")},
                               {"XDG_CACHE_HOME", dir_->sub("cache")},
                               {"XDG_CONFIG_HOME", dir_->sub("config")},
                               {"APPIMAGE", program()},
                               {"HOLLIN_TEST_UPDATE_HOST", server_->base_url()},
                               {"HOLLIN_TEST_UPDATE_PUBKEY", signer_->public_key_base64()},
                               {"HOLLIN_TEST_UPDATE_CA", server_->ca_file()}});
    ASSERT_TRUE(d.ok()) << d.error();
    driver_ = new WebDriver(std::move(d).value());
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    delete server_;
    server_ = nullptr;
    delete signer_;
    signer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(driver_, nullptr);
    test::write_text(program(), kOldProgram);
    ASSERT_EQ(::chmod(program().c_str(), 0644), 0);
    auto s = driver_->new_session(HOLLIN_BINARY, "Hollin");
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void TearDown() override {
    if (driver_ != nullptr) (void)driver_->delete_session();
  }

  static std::string program() { return dir_->sub("apps/Hollin.AppImage"); }

  static void serve(const std::string& version, const std::string& signature) {
    json feed = {{"version", version},
                 {"notes", "Sturdier boots"},
                 {"pub_date", "2025-05-01T12:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", server_->url("/Hollin-" + version + ".AppImage")}, {"signature", signature}}}}}};
    server_->route("/updates/linux-x86_64/latest.json", HttpReply::text(200, feed.dump()));
    HttpReply download;
    download.pieces = {kNewProgram.substr(0, 100000), kNewProgram.substr(100000)};
    download.piece_delay = std::chrono::milliseconds(20);
    server_->route("/Hollin-" + version + ".AppImage", download);
  }

  // Checks, then downloads and installs from the page, collecting the channel's messages.
  json check_and_install() {
    auto r = driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const api = window.__HOLLIN__;
      const messages = [];
      const stop = api.listen('update-download-progress', (p) => { if (p.channel === 'c1') messages.push(p.message); });
      api.invoke('plugin:updater|check', {}).then((update) => {
        if (!update) return done({ update: null });
        return api.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: 'c1' }).then(
          () => { stop(); done({ update, ok: true, messages }); },
          (error) => { stop(); done({ update, ok: false, error, messages }); });
      }, (error) => done({ checkError: error }));
    )JS");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }

  static test::TempDir* dir_;
  static test::HttpServer* server_;
  static test::MinisignSigner* signer_;
  static WebDriver* driver_;
};

test::TempDir* UpdaterEndToEnd::dir_ = nullptr;
test::HttpServer* UpdaterEndToEnd::server_ = nullptr;
test::MinisignSigner* UpdaterEndToEnd::signer_ = nullptr;
WebDriver* UpdaterEndToEnd::driver_ = nullptr;

TEST_F(UpdaterEndToEnd, NewerReleaseInstalledOverTheAppImage) {
  serve("0.1.7", signer_->signature_base64(kNewProgram));
  json r = check_and_install();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["update"]["version"], "0.1.7");
  EXPECT_EQ(r["update"]["body"], "Sturdier boots");
  EXPECT_EQ(r["update"]["currentVersion"], "0.1.6");

  const json& m = r["messages"];
  ASSERT_GE(m.size(), 3u) << m.dump();
  EXPECT_EQ(m.front(), json({{"event", "Started"}, {"data", {{"contentLength", kNewProgram.size()}}}}));
  EXPECT_EQ(m.back(), json({{"event", "Finished"}}));
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < m.size(); ++i) sum += m[i]["data"]["chunkLength"].get<uint64_t>();
  EXPECT_EQ(sum, kNewProgram.size());

  EXPECT_EQ(test::read_text(program()), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterEndToEnd, SameVersionAnswersNothing) {
  serve("0.1.6", signer_->signature_base64(kNewProgram));
  EXPECT_EQ(check_and_install(), json({{"update", nullptr}}));
  EXPECT_EQ(test::read_text(program()), kOldProgram);
}

TEST_F(UpdaterEndToEnd, ABadSignatureInstallsNothing) {
  serve("0.1.8", signer_->signature_base64("some other program"));
  json r = check_and_install();
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "signature verification failed: the signature does not match the data");
  EXPECT_EQ(test::read_text(program()), kOldProgram);
}

}  // namespace
}  // namespace hollin::e2e
