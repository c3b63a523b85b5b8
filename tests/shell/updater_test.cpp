/*
 * Drives the updater from feed to replaced program file, against a local TLS server, a throwaway
 * signing key and a made-up AppImage layout. A test routes a feed and a release, then runs
 * check(), which answers a handle, and passes that handle to download_and_install(), or to
 * download() and then install(). Refusals are judged by the error text, by whether the release was
 * fetched, and by the program file and its folder being unchanged. The layout can be rebuilt
 * within a test, while the server's request log runs on, so fetches are counted as differences
 * between cases.
 */
#include "shell/updater.h"

#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "http_server.h"
#include "platform/appimage.h"
#include "platform/http.h"
#include "support/appimage_layout.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"

namespace hollin::shell::updater {
namespace {

using nlohmann::json;
using test::HttpReply;
using test::HttpServer;
using test::MinisignSigner;
using test::Prehash;
using test::Tls;

// The path that the endpoint template in settings() becomes once {{target}} is linux and {{arch}}
// is x86_64. Feeds are routed here, so a wrong substitution shows up as a failed check.
constexpr const char* kFeedPath = "/updates/linux-x86_64/latest.json";
// The 70000 filler bytes make the file long enough to be sent in three pieces, cut at 30000 and
// 60000.
const std::string kNewProgram = test::fake_appimage("new hollin\n" + std::string(70000, 'n'));
const std::string kOldProgram = test::fake_appimage("old hollin");
// The release file of the feed's 0.1.7; its signature's trusted comment names this file.
constexpr const char* kReleaseFile = "hollin_0.1.7_x86_64.AppImage";
// What the AppImage layout holds besides the AppImage file.
const std::vector<std::string> kLayoutEntries = {"Hollin.AppImage", "mnt", "proc", "running-image", "urbit"};

// Answers an empty list for a folder that cannot be opened, so a comparison with the expected
// names fails instead of crashing.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  // readdir gives names in no fixed order; sorting lets callers compare with a literal list, which
  // must itself be in byte order, capitals before small letters.
  std::sort(names.begin(), names.end());
  return names;
}

// APPIMAGE naming something else for a scope.
struct AppImageEnv {
  // An empty optional removes the variable for the scope, which is a different case from setting
  // it to an empty text.
  explicit AppImageEnv(const std::optional<std::string>& path) {
    // The old value is copied before setenv or unsetenv runs, because either may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("APPIMAGE")) old_ = old;
    if (path) ::setenv("APPIMAGE", path->c_str(), 1);
    else ::unsetenv("APPIMAGE");
  }
  ~AppImageEnv() {
    if (old_) ::setenv("APPIMAGE", old_->c_str(), 1);
    else ::unsetenv("APPIMAGE");
  }
  // Stays empty if APPIMAGE was not set before; the destructor then removes the variable rather
  // than leaving an empty one.
  std::optional<std::string> old_;
};

// Holds the server, the key and the layout that a test shares among its cases. GoogleTest builds a
// new fixture for each test, so nothing here carries over from one test to the next.
class UpdaterTest : public ::testing::Test {
 protected:
  // TLS is on because the updater refuses plain http addresses for both the feed and the download.
  UpdaterTest() : server_(Tls::On) { fresh_layout(); }

  // The program runs from its AppImage (program()), whose layout starts afresh.
  void fresh_layout() {
    // The old layout is destroyed before the new one is built, so two never exist at once. Paths
    // taken from the old one must not be used afterwards.
    layout_.reset();
    layout_.emplace();
    test::write_text(program(), kOldProgram);  // in place: the mount's server runs this file
    ::chmod(program().c_str(), 0644);
  }

  // Settings under which an update succeeds: the key matches signer_ and the CA file lets the
  // client accept the server's certificate. Tests for failures change one field of the result.
  Settings settings(const std::string& current = "0.1.6") const {
    Settings s;
    s.endpoint = server_.base_url() + "/updates/{{target}}-{{arch}}/latest.json";
    s.pubkey = signer_.public_key_base64();
    s.current = app::parse_semver(current);
    s.name = "hollin";
    s.ca_file = server_.ca_file();
    return s;
  }

  // A complete feed with a single platform entry. Callers pass the version, address and signature
  // unchecked, so broken values can be served as well.
  static json feed(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version},
            {"notes", "Faster boots"},
            {"pub_date", "2025-05-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  }

  // A signature of `data` as the release tooling makes it for the 0.1.7 release file.
  std::string release_signature(std::string_view data, Prehash prehash = Prehash::Yes) const {
    // The signature covers the data and also a trusted comment naming kReleaseFile, so it fits
    // only a feed that offers 0.1.7. Other versions need a signature made for their own file name.
    return signer_.release_signature_base64(data, kReleaseFile, prehash);
  }

  // Serves a feed for `version` whose release is `program` at /hollin.AppImage, signed as given.
  void serve_release(const std::string& signature, HttpReply download = HttpReply::text(200, kNewProgram),
                     const std::string& url_path = "/hollin.AppImage", const std::string& version = "0.1.7") {
    // The address in the feed may differ from the path where the release is served: with url_path
    // "/moved" a test can put a redirect between the two.
    server_.route(kFeedPath, HttpReply::text(200, feed(version, server_.url(url_path), signature).dump()));
    server_.route("/hollin.AppImage", std::move(download));
  }

  // Asks the current layout each time, since fresh_layout() replaces it and a stored path could go
  // stale.
  std::string program() const { return layout_->appimage(); }

  // Counts requests for the release over the server's whole life, including those answered with an
  // error. Tests with several cases therefore take the count before a case and compare it
  // afterwards.
  size_t downloads_seen() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/hollin.AppImage";
    return n;
  }

  // Checks contents, permission bits and the folder's listing; the last catches a temporary file
  // left beside the program. It presumes the 0644 mode and old contents that fresh_layout() sets,
  // so it holds only while no update has been installed in this layout.
  void expect_program_untouched() const {
    EXPECT_EQ(test::read_text(program()), kOldProgram);
    struct stat st {};
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(folder_entries(layout_->sub("")), kLayoutEntries) << "something was written";
  }

  HttpServer server_;
  MinisignSigner signer_;
  // Optional so that fresh_layout() can tear it down and build another within one test.
  std::optional<test::AppImageLayout> layout_;
};

// An offer that is not newer is a success with a JSON null, not an error; a newer one is an object
// whose rid is the handle for the later calls.
TEST_F(UpdaterTest, CheckAnswersOnlyANewerRelease) {
  struct Case {
    const char* current;
    const char* feed;
    bool newer;
  };
  // The pairs follow semantic version order. Numbers compare as numbers, so 0.1.10 is above 0.1.9
  // though it sorts lower as text; a pre-release is below its release, so 0.1.7-beta.2 is offered
  // 0.1.7; build metadata does not count, so 0.1.6+build.7 is no news to 0.1.6.
  const Case cases[] = {
      {"0.1.6", "0.1.5", false},       {"0.1.6", "0.1.6", false},        {"0.1.6", "0.1.6-rc.1", false},
      {"0.1.6", "0.1.7", true},        {"0.1.9", "0.1.10", true},        {"0.1.10", "0.1.9", false},
      {"0.1.7-beta.2", "0.1.7", true}, {"0.1.6", "0.1.6+build.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.feed);
    // The signature text was not made by signer_, and the check still succeeds: check() compares
    // versions and does not verify the signature against a release.
    server_.route(kFeedPath, HttpReply::text(200, feed(c.feed, server_.url("/x"), "c2ln").dump()));
    Updater updater(settings(c.current));
    auto r = updater.check();
    ASSERT_TRUE(r.ok()) << r.error();
    if (!c.newer) {
      EXPECT_TRUE(r->is_null()) << r->dump();
      continue;
    }
    EXPECT_EQ((*r)["version"], c.feed);
    EXPECT_EQ((*r)["currentVersion"], c.current);
    EXPECT_EQ((*r)["body"], "Faster boots");
    EXPECT_EQ((*r)["date"], "2025-05-01T12:00:00Z");
    EXPECT_TRUE((*r)["rid"].is_number_unsigned());
  }
  // The endpoint was asked with the target and architecture filled in.
  ASSERT_FALSE(server_.requests().empty());
  // The first request is the one to look at, as each case asked the same path and the log keeps
  // them in order.
  EXPECT_EQ(server_.requests()[0].target, kFeedPath);

  // Notes and date may be missing; a newer feed without this platform's release is an error.
  server_.route(kFeedPath, HttpReply::text(200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}})"));
  auto bare = Updater(settings()).check();
  ASSERT_TRUE(bare.ok()) << bare.error();
  // The two optional fields are filled in differently: missing notes become an empty text, a
  // missing date becomes null.
  EXPECT_EQ((*bare)["body"], "");
  EXPECT_TRUE((*bare)["date"].is_null());
  server_.route(kFeedPath, HttpReply::text(200, R"({"version":"0.2.0","platforms":{"darwin-aarch64":{}}})"));
  auto other = Updater(settings()).check();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "the update feed has no linux-x86_64 release with a url and a signature");
}

// Each case breaks one thing in an otherwise working setup, through the server's route or the
// settings, and expects an error from check() itself, before any handle exists.
TEST_F(UpdaterTest, CheckFailuresAreClear) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> setup;
    std::string expect;  // the start of the error text
  };
  // The same host, port and path as the working endpoint, so the scheme is the only thing that can
  // cause the refusal.
  const std::string http_endpoint = "http://127.0.0.1:" + std::to_string(server_.port()) + kFeedPath;
  // The oversized feed has (1 << 20) + 1 = 1048577 bytes, one more than the cap of 1048576 named
  // in the error. The two http cases differ in where the address comes from, the settings or a
  // redirect, and must end in the same text.
  const Case cases[] = {
      {"feed not JSON", [&](Settings&) { server_.route(kFeedPath, HttpReply::text(200, "<html>")); },
       "error decoding response body: "},
      {"feed not an object", [&](Settings&) { server_.route(kFeedPath, HttpReply::text(200, "[1]")); },
       "error decoding response body: latest.json is not a JSON object"},
      {"version not semantic",
       [&](Settings&) { server_.route(kFeedPath, HttpReply::text(200, R"({"version":"v2","platforms":{}})")); },
       "error decoding response body: `version` v2 is not a semantic version"},
      {"notes not text",
       [&](Settings&) {
         server_.route(kFeedPath, HttpReply::text(200, R"({"version":"0.2.0","notes":3,"platforms":{}})"));
       },
       "error decoding response body: `notes` is not a text"},
      {"duplicate key",
       [&](Settings&) {
         // A plain nlohmann parse would accept this text and keep just one of the two versions, so
         // the updater has to look for repeated keys itself.
         server_.route(kFeedPath, HttpReply::text(200, R"({"version":"0.2.0","version":"9.0.0","platforms":{}})"));
       },
       "error decoding response body: duplicate field `version`"},
      {"feed over the size cap",
       [&](Settings&) { server_.route(kFeedPath, HttpReply::text(200, std::string((1 << 20) + 1, ' '))); },
       "response body larger than 1048576 bytes"},
      {"feed missing", [&](Settings&) { server_.route(kFeedPath, HttpReply::text(404, "no")); },
       "the update feed answered HTTP 404 Not Found"},
      {"feed address of http", [&](Settings& s) { s.endpoint = http_endpoint; }, http::refused_scheme_text(http_endpoint)},
      {"feed redirected to http",
       [&](Settings&) { server_.route(kFeedPath, HttpReply::redirect(302, http_endpoint)); },
       http::refused_scheme_text(http_endpoint)},
      {"no key in this build", [&](Settings& s) { s.pubkey.clear(); }, "updates are not configured for this build"},
      {"a key that is not one", [&](Settings& s) { s.pubkey = "AAAA"; }, "invalid public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing a good feed first undoes what the case before put on this path; setup then overrides
    // it where the case needs that.
    server_.route(kFeedPath, HttpReply::text(200, feed("0.1.7", server_.url("/x"), "c2ln").dump()));
    Settings s = settings();
    c.setup(s);
    auto r = Updater(s).check();
    ASSERT_FALSE(r.ok()) << r->dump();
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the error
    // begins with the expected text. The rest, such as a parser's message, is left open.
    EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << r.error();
  }
}

// Runs check and download_and_install, recording the progress messages.
struct Install {
  // The first error met in either step, or ok once the install is done. If check() fails, messages
  // stays empty.
  Status result = ok();
  std::vector<json> messages;
};

Install check_and_install(Updater& updater) {
  Install out;
  auto r = updater.check();
  if (!r.ok()) {
    out.result = std::move(r).take_error();
    return out;
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. Callers must offer
  // a newer release: on a null answer the rid read next would be null too, and converting it to a
  // number throws.
  EXPECT_FALSE(r->is_null());
  out.result = updater.download_and_install((*r)["rid"].get<uint64_t>(),
                                            [&](const json& m) { out.messages.push_back(m); });
  return out;
}

// Installs the signed release the server offers, through download_and_install in one call or as
// download then install, and answers what the install answered.
Status install_either_way(Updater& updater, bool in_one_call) {
  // The two ways in must give the same outcome, so tests of refusals run both. In the two-step way
  // an error may come from download() or from install(); the first one is answered and progress
  // messages are dropped.
  if (in_one_call) return check_and_install(updater).result;
  auto r = updater.check();
  if (!r.ok()) return std::move(r).take_error();
  uint64_t rid = (*r)["rid"].get<uint64_t>();
  auto fetched = updater.download(rid, [](const json&) {});
  if (!fetched.ok()) return std::move(fetched).take_error();
  return updater.install(rid);
}

// Covers both signature kinds and both ways of framing the body, paired up in two cases. Apart
// from the message that tells the length, the outcome must be the same.
TEST_F(UpdaterTest, AGoodUpdateReplacesTheProgramFile) {
  struct Case {
    const char* name;
    Prehash prehash;
    HttpReply::Length length;
  };
  const Case cases[] = {
      {"prehashed, with length", Prehash::Yes, HttpReply::Length::Exact},
      {"plain, chunked", Prehash::No, HttpReply::Length::Chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has left the new program here with mode 0755, so contents and mode are put
    // back before the inode is noted.
    test::write_text(program(), kOldProgram);
    ASSERT_EQ(::chmod(program().c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(program().c_str(), &before), 0);
    HttpReply download;
    // The pieces are 30000 bytes, 30000 bytes and the rest, sent with a short pause between them
    // so that the client has to put the body together from several reads.
    download.pieces = {kNewProgram.substr(0, 30000), kNewProgram.substr(30000, 30000), kNewProgram.substr(60000)};
    download.length = c.length;
    download.piece_delay = std::chrono::milliseconds(5);
    serve_release(release_signature(kNewProgram, c.prehash), download);

    Updater updater(settings());
    Install got = check_and_install(updater);
    ASSERT_TRUE(got.result.ok()) << got.result.error();

    EXPECT_EQ(test::read_text(program()), kNewProgram);
    struct stat after {};
    ASSERT_EQ(::stat(program().c_str(), &after), 0);
    // The file started at 0644, so 0755 shows that the install sets the execute bits itself rather
    // than copying the old mode.
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    // A new inode means the path now names another file. Whoever still has the old one open, like
    // the server of the mount, keeps reading the old contents.
    EXPECT_NE(after.st_ino, before.st_ino) << "the old file was rewritten instead of replaced";
    EXPECT_EQ(folder_entries(layout_->sub("")), kLayoutEntries);

    // Started, then the chunks adding up to the file, then Finished.
    ASSERT_GE(got.messages.size(), 3u);
    EXPECT_EQ(got.messages.front()["event"], "Started");
    // A chunked body does not state its size in advance, so Started then carries an empty object
    // instead of a contentLength.
    if (c.length == HttpReply::Length::Exact)
      EXPECT_EQ(got.messages.front()["data"], json({{"contentLength", kNewProgram.size()}}));
    else
      EXPECT_EQ(got.messages.front()["data"], json::object());
    EXPECT_EQ(got.messages.back(), json({{"event", "Finished"}}));
    uint64_t sum = 0;
    // The first and last messages are skipped. How many chunks arrive depends on how the reads
    // fall, so only their sum is fixed.
    for (size_t i = 1; i + 1 < got.messages.size(); ++i) {
      EXPECT_EQ(got.messages[i]["event"], "Progress");
      sum += got.messages[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, kNewProgram.size());
  }
}

TEST_F(UpdaterTest, BadDownloadsLeaveTheProgramUntouched) {
  // A valid signer with a key of its own; the updater is configured with signer_'s key, so the key
  // ids differ.
  MinisignSigner other;
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/hollin.AppImage";
  HttpReply truncated = HttpReply::text(200, kNewProgram.substr(0, 1000));
  // The header promises the whole file while 1000 bytes are sent, so the connection ends early.
  truncated.declared_length = kNewProgram.size();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expect;  // the start of the error text
    bool downloads;      // whether the release was fetched at all
  };
  // The downloads flag tells at which stage a case is refused. A foreign key id, bad Base64 or an
  // http address is found without the file, so nothing is fetched. A signature by the right key
  // over other data can only be found wrong once the file is there.
  const Case cases[] = {
      {"wrong signature", [&] { serve_release(release_signature("another program")); },
       "signature verification failed: the signature does not match the data", true},
      {"signature of another key", [&] { serve_release(other.signature_base64(kNewProgram)); },
       "signature key id mismatch: signed with key ", false},
      {"signature not Base64", [&] { serve_release("%%%"); }, "invalid signature: not Base64 text", false},
      {"truncated download", [&] { serve_release(release_signature(kNewProgram), truncated); },
       "the update download failed: ", true},
      {"download missing", [&] { serve_release(release_signature(kNewProgram), HttpReply::text(404, "")); },
       "the update download failed: HTTP 404 Not Found", true},
      {"download address of http",
       [&] {
         // Here the feed itself names the http address, so serve_release(), which builds addresses
         // on the TLS server, cannot be used.
         server_.route(kFeedPath, HttpReply::text(200, feed("0.1.7", http_url, release_signature(kNewProgram)).dump()));
       },
       "the update download failed: " + http::refused_scheme_text(http_url), false},
      {"download redirected to http",
       [&] {
         // The feed's address is https and passes; the refusal has to come when the redirect leads
         // to http.
         serve_release(release_signature(kNewProgram), HttpReply::text(200, kNewProgram), "/moved");
         server_.route("/moved", HttpReply::redirect(302, http_url));
       },
       "the update download failed: " + http::refused_scheme_text(http_url), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = downloads_seen();
    c.setup();
    Updater updater(settings());
    Install got = check_and_install(updater);
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().rfind(c.expect, 0), 0u) << got.result.error();
    EXPECT_EQ(downloads_seen() > before, c.downloads);
    // The layout is not rebuilt between cases, so this check is also what the next case starts
    // from.
    expect_program_untouched();
  }
}

// A release signed by the configured key but not a type-2 AppImage itself is refused on either
// way in, and the program file stays as it is.
TEST_F(UpdaterTest, ASignedReleaseThatIsNotAnAppImageIsRefused) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The AppImage mark is the letters AI and a type byte, at offsets 8 to 10 of the ELF header.
  // Lengths are given because the data holds zero bytes, at which a plain C string would end. The
  // literals are split since E and A are hex digits and would be read as part of the escape before
  // them. An Elf64_Ehdr has 64 bytes, so the last cut leaves 63.
  const Case cases[] = {
      {"a shell script", "#!/bin/sh\necho new hollin\n"},
      {"another program", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00", 12) + "a program"},
      {"a type-1 AppImage", std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x01\x00", 12) + "type 1"},
      {"the mark without the ELF magic", std::string("\x7f" "ELG\x02\x01\x01\x00" "AI\x02\x00", 12) + "x"},
      {"the header cut short", std::string("\x7f" "ELF\x02\x01\x01\x00" "AI", 10)},
      {"the mark in a file too short for an ELF header", std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11)},
      {"an ELF header one byte short", kNewProgram.substr(0, sizeof(Elf64_Ehdr) - 1)},
      {"an empty file", ""},
  };
  for (const auto& c : cases) {
    for (bool in_one_call : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_one_call ? ", download_and_install" : ", download then install"));
      fresh_layout();
      size_t before = downloads_seen();
      // The signature is genuine for this data, so the kind of file is the only ground for
      // refusing it.
      serve_release(release_signature(c.data), HttpReply::text(200, c.data));
      Updater updater(settings());
      Status result = install_either_way(updater, in_one_call);
      // A wrongly accepted release shows up as the text "installed" in the failure message, in
      // place of an error.
      EXPECT_EQ(result.ok() ? "installed" : result.error(),
                "refusing to install the update over " + program() + ": the downloaded release is not an AppImage");
      // The contents can be judged only after the fetch, and neither way in may fetch the file
      // twice.
      EXPECT_EQ(downloads_seen(), before + 1);
      expect_program_untouched();
    }
  }
}

// A signed type-2 AppImage built for another machine (another processor, word size or byte order)
// would not start at the restart: it is refused on either way in, and the program file stays.
TEST_F(UpdaterTest, ASignedReleaseForAnotherMachineIsRefused) {
  // The ELF class, byte order and machine that count as this machine; the cases below are built by
  // departing from them.
  const test::OwnElf own = test::own_elf();
  const unsigned char other_class = own.elf_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  const unsigned char other_order = own.order == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
  struct Case {
    const char* name;
    std::string data;
  };
  // The last three change one property each and keep the other two, so each check is tested alone.
  // own.machine ^ 1 flips the lowest bit and so always differs from own.machine: 62 for x86-64
  // becomes 63.
  const Case cases[] = {
      {"for aarch64", test::fake_appimage_for(ELFCLASS64, ELFDATA2LSB, EM_AARCH64, "arm hollin")},
      {"for 32-bit x86", test::fake_appimage_for(ELFCLASS32, ELFDATA2LSB, EM_386, "x86 hollin")},
      {"for another processor", test::fake_appimage_for(own.elf_class, own.order, own.machine ^ 1, "other")},
      {"of the other word size", test::fake_appimage_for(other_class, own.order, own.machine, "other size")},
      {"of the other byte order", test::fake_appimage_for(own.elf_class, other_order, own.machine, "other order")},
  };
  for (const auto& c : cases) {
    for (bool in_one_call : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_one_call ? ", download_and_install" : ", download then install"));
      fresh_layout();
      serve_release(release_signature(c.data), HttpReply::text(200, c.data));
      Updater updater(settings());
      Status result = install_either_way(updater, in_one_call);
      EXPECT_EQ(result.ok() ? "installed" : result.error(),
                "refusing to install the update over " + program() +
                    ": the downloaded release is an AppImage for another machine");
      expect_program_untouched();
    }
  }
}

// The release is properly signed and served, so only the missing variable can stop it, and that
// must happen before the first progress message.
TEST_F(UpdaterTest, WithoutAnAppImageNothingIsDownloaded) {
  serve_release(release_signature(kNewProgram));
  // Declared before the updater so that it covers both steps; APPIMAGE is put back at the end of
  // the test, before the fixture's layout goes away.
  AppImageEnv env(std::nullopt);
  Updater updater(settings());
  Install got = check_and_install(updater);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error(),
            "self-update replaces the AppImage this program was started from, but APPIMAGE is not set");
  EXPECT_EQ(downloads_seen(), 0u);
  EXPECT_TRUE(got.messages.empty());
  expect_program_untouched();
}

TEST_F(UpdaterTest, DownloadThenInstall) {
  serve_release(release_signature(kNewProgram));
  Updater updater(settings());
  auto r = updater.check();
  ASSERT_TRUE(r.ok()) << r.error();
  uint64_t rid = (*r)["rid"].get<uint64_t>();

  // Installing too early is an error but does not use up the handle: the download below succeeds
  // with the same rid.
  auto early = updater.install(rid);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "the update has not been downloaded yet");
  size_t messages = 0;
  ASSERT_TRUE(updater.download(rid, [&](const json&) { ++messages; }).ok());
  // At least Started, one Progress and Finished.
  EXPECT_GE(messages, 3u);
  expect_program_untouched();  // downloading alone writes nothing
  auto installed = updater.install(rid);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(test::read_text(program()), kNewProgram);

  // A handle is used once; unknown handles are refused.
  for (uint64_t bad : {rid, rid + 100}) {
    // After its install the handle gives the same error as a number that was not handed out, so a
    // second install cannot run on it.
    auto again = updater.install(bad);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "unknown update handle " + std::to_string(bad));
  }
}

TEST_F(UpdaterTest, OnlyTheReleaseFileOfTheOfferedVersionIsInstalled) {
  // Genuine signatures by the configured key. The trusted comment's file: field must be exactly the
  // release file of the version that the feed offers; everything else is refused before anything is
  // fetched, and the program file stays as it is.
  std::string forged = signer_.signature_file(kNewProgram, Prehash::Yes, "timestamp:1700000000\tfile:hollin_0.1.5.AppImage");
  // Both texts are 12 characters long, so only the name changes and the rest of the signature file
  // stays as it was. The comment's own signature was made over 0.1.5 and no longer fits.
  forged.replace(forged.find("hollin_0.1.5"), 12, "hollin_0.1.7");
  // Two ways to sign the same program: named() lets the signer write its usual comment around a
  // file name, commented() sets the whole trusted comment.
  auto named = [&](const std::string& file) { return signer_.release_signature_base64(kNewProgram, file); };
  auto commented = [&](const std::string& comment) {
    return test::base64(signer_.signature_file(kNewProgram, Prehash::Yes, comment));
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string version = "0.1.7";  // what the feed offers
    std::string expect = "";        // the start of the error; empty: the release is installed
  };
  const std::string mismatch = "signature mismatch: the signed release is not version 0.1.7 that the update feed offers "
                               "(its trusted comment must name the file hollin_0.1.7_x86_64.AppImage)";
  // The first five leave expect empty and must install. The others fail an exact comparison with
  // the expected name where a looser one would pass: a search for 0.1.7 would also find it in
  // 10.1.7, 0.1.70 and 0.1.7-rc.1. Fields are separated by tabs, so "note file:" does not begin a
  // file field, and two file fields are refused even though the first is right.
  const Case cases[] = {
      {"as the signing tool names it", named(kReleaseFile)},
      {"prehashed, as the signing tool marks it", commented("timestamp:1700000000\tfile:hollin_0.1.7_x86_64.AppImage\thashed")},
      {"the file field alone", commented("file:hollin_0.1.7_x86_64.AppImage")},
      {"a pre-release, named as offered", named("hollin_0.2.0-beta.1_x86_64.AppImage"), "0.2.0-beta.1"},
      {"a version with build metadata, named as offered", named("hollin_0.1.7+build.5_x86_64.AppImage"), "0.1.7+build.5"},
      {"an earlier release", named("hollin_0.1.5_x86_64.AppImage"), "0.1.7", mismatch},
      {"a release file without a version", named("hollin.AppImage"), "0.1.7", mismatch},
      {"a pre-release of the version", named("hollin_0.1.7-rc.1_x86_64.AppImage"), "0.1.7", mismatch},
      {"a release candidate as a fourth field", named("hollin_0.1.7_rc1_amd64.AppImage"), "0.1.7", mismatch},
      {"the version with a tilde suffix", named("hollin_0.1.7~rc1_x86_64.AppImage"), "0.1.7", mismatch},
      {"the version with an at suffix", named("0.1.7@old"), "0.1.7", mismatch},
      {"the version only in words after the name",
       commented("timestamp:1700000000\tfile:hollin_0.1.6_amd64.AppImage (fixed in 0.1.7)"), "0.1.7", mismatch},
      {"the version in another field", commented("timestamp:1700000000\tsupersedes:0.1.7"), "0.1.7", mismatch},
      {"the version as the whole comment", commented("0.1.7"), "0.1.7", mismatch},
      {"the version in a sentence", commented("hollin 0.1.7"), "0.1.7", mismatch},
      {"the release of another architecture", named("hollin_0.1.7_amd64.AppImage"), "0.1.7", mismatch},
      {"the release of another program", named("hollinx_0.1.7_x86_64.AppImage"), "0.1.7", mismatch},
      {"the name in capitals", named("Hollin_0.1.7_x86_64.AppImage"), "0.1.7", mismatch},
      {"a v before the version", named("hollin_v0.1.7_x86_64.AppImage"), "0.1.7", mismatch},
      {"a longer version", named("hollin_10.1.7_x86_64.AppImage"), "0.1.7", mismatch},
      {"a longer last number", named("hollin_0.1.70_x86_64.AppImage"), "0.1.7", mismatch},
      {"a fourth number", named("hollin_0.1.7.1_x86_64.AppImage"), "0.1.7", mismatch},
      {"build metadata the feed does not offer", named("hollin_0.1.7+2_x86_64.AppImage"), "0.1.7", mismatch},
      {"a folder before the file", named("dist/hollin_0.1.7_x86_64.AppImage"), "0.1.7", mismatch},
      {"more after the file", named("hollin_0.1.7_x86_64.AppImage.zsync"), "0.1.7", mismatch},
      {"a blank after the file", named("hollin_0.1.7_x86_64.AppImage "), "0.1.7", mismatch},
      {"a blank before the file", commented("timestamp:1700000000\tfile: hollin_0.1.7_x86_64.AppImage"), "0.1.7",
       mismatch},
      {"the field inside another", commented("timestamp:1700000000\tnote file:hollin_0.1.7_x86_64.AppImage"), "0.1.7",
       mismatch},
      {"two file fields", commented("file:hollin_0.1.7_x86_64.AppImage\tfile:hollin_0.1.5_x86_64.AppImage"), "0.1.7",
       mismatch},
      {"no comment", commented(""), "0.1.7", mismatch},
      {"a trusted comment changed after signing", test::base64(forged), "0.1.7",
       "signature verification failed: the trusted comment's signature does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because the cases that succeed replace the program, and the refusals after them
    // expect the old one.
    fresh_layout();
    size_t before = downloads_seen();
    serve_release(c.signature, HttpReply::text(200, kNewProgram), "/hollin.AppImage", c.version);
    Updater updater(settings());
    Install got = check_and_install(updater);
    if (c.expect.empty()) {
      ASSERT_TRUE(got.result.ok()) << got.result.error();
      EXPECT_EQ(test::read_text(program()), kNewProgram);
      continue;
    }
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().rfind(c.expect, 0), 0u) << got.result.error();
    // The comment is in the signature, which comes with the feed, so a mismatch is known without
    // fetching the release.
    EXPECT_EQ(downloads_seen(), before);
    expect_program_untouched();
  }
}

TEST_F(UpdaterTest, OnlyTheAppImageThisProcessRunsFromIsReplaced) {
  // What APPIMAGE may name when it is inherited or set by hand, and layouts in which the program
  // does not run from the AppImage named: none of it is replaced, and the release is not even
  // fetched.
  serve_release(release_signature(kNewProgram));
  // Stands for places outside the layout that APPIMAGE might name. Its listing is compared after
  // each case, so a file added here must be added to that list too.
  test::TempDir elsewhere;
  const std::string other = elsewhere.sub("notes.txt");
  const std::string elf = elsewhere.sub("tool");
  const std::string type1 = elsewhere.sub("Old.AppImage");
  const std::string foreign = elsewhere.sub("Theirs.AppImage");
  const std::string terminal = elsewhere.sub("Terminal.AppImage");
  test::write_text(other, "my notes");
  test::write_text(elf, std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00", 12) + "a program");
  test::write_text(type1, std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x01\x00", 12) + "type 1");
  // Contents that would pass as an AppImage, so the owner is the only thing wrong with this file.
  test::write_text(foreign, kOldProgram);
  // A well-formed AppImage owned by this user: looking at the file alone gives no reason to refuse
  // it, only the link between the process and its mount does.
  test::write_text(terminal, test::fake_appimage("a terminal of this user"));
  // A second folder, so that the installed program does not appear in the listing of elsewhere.
  test::TempDir usr;
  const std::string installed = usr.sub("hollin");  // the program installed from a package
  test::write_text(installed, "installed from a package");
  // No execute bits, so a wrongly aimed fix_appimage_permissions() would show as a changed mode.
  ASSERT_EQ(::chmod(terminal.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(program().c_str(), elsewhere.sub("link.AppImage").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), elsewhere.sub("to-notes.AppImage").c_str()), 0);
  ASSERT_EQ(::mkdir(elsewhere.sub("folder.AppImage").c_str(), 0700), 0);
  // Giving a file away normally needs privileges; without them the case of another user's file is
  // left out below.
  const bool chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;  // only where the test may
  using L = test::AppImageLayout;
  struct Case {
    const char* name;
    std::string target;  // what APPIMAGE names
    // Runs after fresh_layout() and alters that new layout, then answers the expected reason. It
    // is a function because some reasons contain paths of the layout, unknown when the table is
    // built.
    std::function<std::string(L&)> setup_and_why;
  };
  // For cases that change nothing in the layout; text is captured by value, as the parameter is
  // gone when the function runs.
  auto why = [](std::string text) { return [text](L&) { return text; }; };
  // An empty target stands for the program's own AppImage, filled in inside the loop.
  std::vector<Case> cases = {
      {"a notes file", other, why("it is not an AppImage")},
      {"another program", elf, why("it is not an AppImage")},
      {"a type-1 AppImage", type1, why("it is not an AppImage")},
      {"a link to the AppImage", elsewhere.sub("link.AppImage"),
       [&](L& l) {
         ::unlink(elsewhere.sub("link.AppImage").c_str());
         // The link made above points into a layout that fresh_layout() has since destroyed, so it
         // is made again for the current one.
         EXPECT_EQ(::symlink(l.appimage().c_str(), elsewhere.sub("link.AppImage").c_str()), 0);
         return std::string("it is a symbolic link, not an AppImage file");
       }},
      {"a link to the notes", elsewhere.sub("to-notes.AppImage"), why("it is a symbolic link, not an AppImage file")},
      {"a folder", elsewhere.sub("folder.AppImage"), why("it is not a regular file")},
      {"another AppImage of this user, this program not started from an AppImage", terminal,
       [&](L& l) {
         // The process now appears to run from a file outside the mount, as after a package
         // install, while APPDIR still names the mount.
         l.set_running(installed);
         return "this program runs from " + installed + ", not from the AppImage mounted at " + l.appdir();
       }},
      {"another AppImage of this user, this program started from its own", terminal,
       [&](L& l) { return "the AppImage mounted at " + l.appdir() + " is another file"; }},
      {"this program's AppImage, APPDIR not set", "",
       [&](L&) {
         ::unsetenv("APPDIR");
         // Lasts for this case only: the next one expects an error that names APPDIR's folder, so
         // the new layout has set it again.
         return std::string("APPDIR is not set, so this program does not run from an AppImage");
       }},
      {"this program's AppImage, its folder no FUSE mount", "",
       [&](L& l) {
         // The folder is still a mount point but of type ext4, so only the check for a FUSE mount
         // can fail.
         l.set_mounts({test::mountinfo_line(l.appdir(), "ext4")});
         return l.appdir() + " is not the mount point of an AppImage";
       }},
  };
  if (chowned) cases.push_back({"another user's AppImage", foreign, why("it belongs to another user")});
  const std::vector<std::string> files = {other, elf, type1, foreign, terminal};
  std::vector<std::string> contents;
  // Taken once before the loop, so a change made by one case is reported in the cases after it as
  // well.
  for (const auto& f : files) contents.push_back(test::read_text(f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_layout();
    // Resolved here and not in the table, because the program's path belongs to the layout just
    // built.
    const std::string target = c.target.empty() ? program() : c.target;
    const std::string reason = c.setup_and_why(*layout_);
    // Set after setup has run, so it overrides the layout's own APPIMAGE; it ends with the pass,
    // before the next layout is built.
    AppImageEnv env(target);
    Updater updater(settings());
    Install got = check_and_install(updater);
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error(), "refusing to install the update over " + target + ": " + reason);
    // No case here gets as far as a fetch, so the total stays at 0 and needs no count from before.
    EXPECT_EQ(downloads_seen(), 0u);
    EXPECT_EQ(test::read_text(program()), kOldProgram);
    EXPECT_EQ(folder_entries(layout_->sub("")), kLayoutEntries) << "something was written";
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(test::read_text(files[i]), contents[i]) << files[i];
    EXPECT_EQ(folder_entries(elsewhere.path()),
              (std::vector<std::string>{"Old.AppImage", "Terminal.AppImage", "Theirs.AppImage", "folder.AppImage",
                                        "link.AppImage", "notes.txt", "to-notes.AppImage", "tool"}));
    // Nor does the step after the install touch it, or a restart run it.
    if (c.target.empty()) continue;
    struct stat st {};
    // lstat looks at the entry that APPIMAGE names, without following it if it is a link.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    mode_t mode = st.st_mode & 07777;
    EXPECT_TRUE(fix_appimage_permissions().ok());  // the running program's bits, in its place
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    // The real program keeps 0644 too: the call succeeds without touching either AppImage.
    ASSERT_EQ(::stat(program().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // With no AppImage that it may trust to be its own, a restart falls back to the image the
    // process runs from.
    EXPECT_EQ(restart_image(), layout_->proc().exe);
  }
}

TEST_F(UpdaterTest, AfterTheInstallTheNewReleaseIsMadeExecutableAndRestarted) {
  // The mount's server still runs the replaced file; the release installed in its place is the
  // program's AppImage now.
  serve_release(release_signature(kNewProgram));
  Updater updater(settings());
  Install got = check_and_install(updater);
  ASSERT_TRUE(got.result.ok()) << got.result.error();
  // Takes away the execute bits that the install set, so the next call has something to repair.
  ASSERT_EQ(::chmod(program().c_str(), 0600), 0);
  { auto t = update_target(); ASSERT_TRUE(t.ok()) << t.error(); }
  ASSERT_TRUE(fix_appimage_permissions().ok());
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  // Execute is added for owner, group and others and nothing else changes: 0600 | 0111 = 0711.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // The restart goes to the path of the AppImage, which holds the new release, and not to the old
  // image that is still running.
  EXPECT_EQ(restart_image(), program());
}

// Uses the values built into the program and no fixture, so no server stands behind the endpoint.
TEST(UpdaterSettings, FromTheCompiledConfiguration) {
  auto ctx = app::build_context(nullptr);
  Settings s = settings_from(*ctx);
  // The version and name are literals, so this test has to change together with the compiled
  // configuration.
  EXPECT_EQ(s.current.text(), "0.1.6");
  EXPECT_EQ(s.name, "hollin");
  EXPECT_EQ(s.endpoint, std::string(HOLLIN_UPDATE_ENDPOINT_HOST) + "/updates/{{target}}-{{arch}}/latest.json");
  EXPECT_EQ(fill_endpoint(s.endpoint),
            std::string(HOLLIN_UPDATE_ENDPOINT_HOST) + "/updates/linux-x86_64/latest.json");
  EXPECT_EQ(s.pubkey, HOLLIN_UPDATER_PUBKEY);
  // With a key compiled in, a check would go out to the configured host, so the test ends here in
  // such a build.
  if (!s.pubkey.empty()) return;
  // Without a key a check says so and asks nobody.
  auto r = Updater(s).check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "updates are not configured for this build");
}

}  // namespace
}  // namespace hollin::shell::updater
