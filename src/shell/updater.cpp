/*
 * Checks a feed for a newer release, downloads it, verifies its signature and puts it over the
 * program file. A check stores the release under a numeric handle, and the later steps find it by
 * that handle. The caller can download and then install, or do both in one call; both ways go
 * through the same verification and the same test of the file kind. The table of handles and the
 * verified bytes are shared state under one mutex, which is not held during network or file work.
 */
#include "shell/updater.h"

#include <algorithm>
#include <exception>

#include "platform/appimage.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/strict_json.h"

namespace hollin::shell::updater {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Begins each error of parse_feed, so a malformed feed can be told from a failed request.
constexpr std::string_view kDecodeError = "error decoding response body: ";

std::string platform_key() { return std::string(kTarget) + "-" + std::string(kArch); }

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at every step and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// An optional text field: absent or null gives none, anything but a text is an error.
Result<std::optional<std::string>> optional_text(const ordered_json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(std::string(kDecodeError) + "`" + where + key + "` is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

// Accepts 200 to 299 only; a 304 or a 404 becomes an error text that the caller puts its own words
// around.
Status http_ok(const http::Head& head) {
  if (head.status >= 200 && head.status <= 299) return ok();
  return Err("HTTP " + http::status_text(head.status));
}

// The release file that a signature must name: "{name}_{version}_{arch}.AppImage", with the
// version as the feed writes it.
std::string release_file_name(std::string_view name, std::string_view version) {
  return std::string(name) + "_" + std::string(version) + "_" + std::string(kArch) + ".AppImage";
}

// The `file:` field of a trusted comment ("timestamp:1700000000\tfile:hollin_0.1.7_x86_64.AppImage
// \thashed"): what follows "file:" when exactly one of its tab-separated fields begins so.
std::optional<std::string_view> signed_file(std::string_view trusted_comment) {
  // The result is a view into `trusted_comment`, so that text must outlive it. With the example
  // above, the second field gives "hollin_0.1.7_x86_64.AppImage".
  constexpr std::string_view kField = "file:";
  std::optional<std::string_view> file;
  size_t at = 0;
  for (;;) {
    size_t end = trusted_comment.find('\t', at);
    std::string_view field = trusted_comment.substr(at, end == std::string_view::npos ? end : end - at);
    if (field.starts_with(kField)) {
      if (file) return std::nullopt;  // two names: neither counts
      file = field.substr(kField.size());
    }
    // No tab is left, so this was the last field; `file` is still none if no field began with the
    // prefix.
    if (end == std::string_view::npos) return file;
    at = end + 1;
  }
}

// Puts a verified release over the program file, only when the release is an AppImage for this
// machine itself: a signed file of another kind would answer success and leave the old program to
// run at the restart.
Status install_over(const std::string& target, std::string_view data) {
  auto refuse = [&](std::string_view why) {
    return Err("refusing to install the update over " + target + ": the downloaded release " + std::string(why));
  };
  // The bytes are looked at before the target is touched, so a refused release leaves the
  // installed program as it was.
  switch (appimage_header(data)) {
    case AppImageHeader::Ours:
      return replace_program_file(target, data);
    case AppImageHeader::OtherMachine:
      // A release built for another processor (or word size) would not start at the restart.
      return refuse("is an AppImage for another machine");
    case AppImageHeader::None:
      break;
  }
  return refuse("is not an AppImage");
}

}  // namespace

// A missing or wrongly typed setting is no error here: the field keeps its default, and an empty
// public key is refused later by check(). Of the endpoints only the first is used.
Settings settings_from(const app::AppContext& ctx) {
  Settings s;
  s.current = ctx.package.version;
  s.name = ctx.package.package_name;
  auto it = ctx.plugins.find("updater");
  if (it == ctx.plugins.end() || !it->is_object()) return s;
  const json& u = *it;
  if (auto e = u.find("endpoints"); e != u.end() && e->is_array() && !e->empty() && (*e)[0].is_string())
    s.endpoint = (*e)[0].get<std::string>();
  if (auto k = u.find("pubkey"); k != u.end() && k->is_string()) s.pubkey = k->get<std::string>();
  return s;
}

std::string fill_endpoint(std::string_view tmpl) {
  std::string url(tmpl);
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  return url;
}

// Checks the fields in order and gives the first error. A feed without an entry for this platform
// still parses, with `url` and `signature` left empty; check() decides whether that matters.
Result<Release> parse_feed(std::string_view body) {
  auto doc = parse_strict_json(body);
  if (!doc.ok()) return Err(std::string(kDecodeError) + doc.error());
  const ordered_json& feed = *doc;
  if (!feed.is_object()) return Err(std::string(kDecodeError) + "latest.json is not a JSON object");
  Release r;
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return Err(std::string(kDecodeError) + "missing text field `version`");
  r.version = version->get<std::string>();
  // The text is kept beside the parsed version: the parsed one is for comparing, the text for the
  // answer and for the signed file name, which must match to the letter.
  auto semver = app::try_parse_semver(r.version);
  if (!semver) return Err(std::string(kDecodeError) + "`version` " + r.version + " is not a semantic version");
  r.semver = *std::move(semver);
  auto notes = optional_text(feed, "notes", "");
  if (!notes.ok()) return std::move(notes).take_error();
  r.notes = notes->value_or("");
  auto date = optional_text(feed, "pub_date", "");
  if (!date.ok()) return std::move(date).take_error();
  r.pub_date = *date;
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return Err(std::string(kDecodeError) + "missing object field `platforms`");
  if (auto entry = platforms->find(platform_key()); entry != platforms->end()) {
    // Lets an error name the full path, so a bad `url` is reported as `platforms.<key>.url`.
    std::string where = "platforms." + platform_key() + ".";
    if (!entry->is_object()) return Err(std::string(kDecodeError) + "`platforms." + platform_key() + "` is not an object");
    auto url = optional_text(*entry, "url", where);
    if (!url.ok()) return std::move(url).take_error();
    auto sig = optional_text(*entry, "signature", where);
    if (!sig.ok()) return std::move(sig).take_error();
    r.url = *url;
    r.signature = *sig;
  }
  return r;
}

// Answers null when there is nothing newer, otherwise a description of the release with the `rid`
// that download and install take.
Result<json> Updater::check() {
  if (settings_.pubkey.empty()) return Err(std::string(kNotConfigured));
  // The parsed key is not kept; a malformed key just ends the check before any request goes out.
  HOLLIN_TRY(minisign::parse_public_key_file_base64(settings_.pubkey));

  http::Request req;
  req.url = fill_endpoint(settings_.endpoint);
  req.headers = {"Accept: application/json"};
  req.schemes = http::Schemes::HttpsOnly;
  req.ca_file = settings_.ca_file;
  req.total_timeout = settings_.feed_timeout;
  // A stall limit above the total limit would have no effect: with 60 s for a stall and 30 s for
  // the whole feed, 30 s is used for both.
  req.stall_timeout = std::min(settings_.stall_timeout, settings_.feed_timeout);
  req.max_body = settings_.feed_cap;
  auto res = http::fetch(req);
  if (!res.ok()) return std::move(res).take_error();
  if (auto st = http_ok(res->head); !st) return Err("the update feed answered " + st.error());

  auto release = parse_feed(res->body);
  if (!release.ok()) return std::move(release).take_error();
  // An equal or older version ends here, before the platform's entry is looked at, so an
  // up-to-date program does not fail over a feed that lacks its platform.
  if (!(release->semver > settings_.current)) return json(nullptr);
  if (!release->url || !release->signature)
    return Err("the update feed has no " + platform_key() + " release with a url and a signature");

  uint64_t rid;
  {
    // `verified` starts as null, so install() refuses the handle until a download has filled it.
    // The table is then cut back to kKeptReleases; a handle removed by that is unknown to later
    // calls.
    std::lock_guard<std::mutex> lock(mu_);
    rid = next_rid_++;
    pending_[rid] = std::make_shared<Pending>(Pending{*release, nullptr});
    while (pending_.size() > kKeptReleases) pending_.erase(pending_.begin());
  }
  json answer = {{"rid", rid},
                 {"currentVersion", settings_.current.text()},
                 {"version", release->version},
                 {"date", release->pub_date ? json(*release->pub_date) : json(nullptr)},
                 {"body", release->notes}};
  return answer;
}

// Hands out shared ownership, so a caller can go on using the entry without the lock even if it
// leaves the table meanwhile.
std::shared_ptr<Updater::Pending> Updater::find(uint64_t rid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(rid);
  return it == pending_.end() ? nullptr : it->second;
}

void Updater::drop(uint64_t rid) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(rid);
}

// Needs a release with both `url` and `signature`, since they are dereferenced unchecked; check()
// stores no other kind. Bytes are returned only after the signature over all of them has passed.
Result<std::string> Updater::fetch_verified(const Release& release, const ProgressFn& progress) {
  // Key and signature are read before anything is fetched: a release signed with another key is
  // not downloaded at all.
  auto key = minisign::parse_public_key_file_base64(settings_.pubkey);
  if (!key.ok()) return std::move(key).take_error();
  auto sig = minisign::parse_signature_file_base64(*release.signature);
  if (!sig.ok()) return std::move(sig).take_error();
  HOLLIN_TRY(minisign::check_key_id(*key, *sig));
  // The signature alone does not say which release it is: an older genuine release offered under
  // a newer version would pass it. Its signed trusted comment must name the file of the version on
  // offer, exactly.
  HOLLIN_TRY(minisign::verify_trusted_comment(*key, *sig));
  const std::string file = release_file_name(settings_.name, release.version);
  // A comment with no file field, or with two, gives an empty optional, which equals no text and
  // so ends here as well.
  if (signed_file(sig->trusted_comment) != file)
    return Err("signature mismatch: the signed release is not version " + release.version +
               " that the update feed offers (its trusted comment must name the file " + file + ")");

  http::Request req;
  req.url = *release.url;
  req.schemes = http::Schemes::HttpsOnly;
  req.ca_file = settings_.ca_file;
  req.stall_timeout = settings_.stall_timeout;
  req.max_body = settings_.download_cap;
  std::string data;
  const std::string too_large = "the update is larger than " + std::to_string(settings_.download_cap) + " bytes";
  auto st = http::stream(
      req,
      [&](const http::Head& head) -> Status {
        HOLLIN_TRY(http_ok(head));
        json started = {{"event", "Started"}, {"data", json::object()}};
        if (head.content_length) {
          // An announced size over the cap fails before memory is reserved or a body byte is
          // taken. Without an announced size, `max_body` is the limit.
          if (*head.content_length > settings_.download_cap) return Err(too_large);
          // reserve() throws when the memory cannot be had; caught here, it becomes an ordinary
          // error.
          try {
            data.reserve(static_cast<size_t>(*head.content_length));
          } catch (const std::exception&) {
            return Err(too_large);
          }
          started["data"]["contentLength"] = *head.content_length;
        }
        // Sent once the status and size are accepted, so a refused answer reports no start.
        // `contentLength` is present only if the server announced it.
        progress(started);
        return ok();
      },
      [&](std::string_view chunk) -> Status {
        data.append(chunk);
        progress(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return ok();
      });
  if (!st) return Err("the update download failed: " + st.error());
  // Tells that the transfer has ended, not that the release was accepted: verification comes next
  // and can still fail.
  progress(json{{"event", "Finished"}});
  HOLLIN_TRY(minisign::verify(*key, *sig, data));
  return data;
}

// Keeps the verified bytes in the entry for a later install(). The fetch runs without the lock,
// which is taken only to store the result.
Status Updater::download(uint64_t rid, const ProgressFn& progress) {
  auto p = find(rid);
  if (!p) return Err("unknown update handle " + std::to_string(rid));
  auto data = fetch_verified(p->release, progress);
  if (!data.ok()) return std::move(data).take_error();
  auto kept = std::make_shared<const std::string>(std::move(data).value());
  // The loop clears this entry too, so the new bytes must be set after it. An install that already
  // holds the old bytes keeps them alive through its own pointer.
  std::lock_guard<std::mutex> lock(mu_);
  // One downloaded program is held at a time: a program file can take hundreds of MiB.
  for (auto& [id, other] : pending_) other->verified.reset();
  p->verified = std::move(kept);
  return ok();
}

// The handle is dropped only after success, so a failed install can be tried again without a new
// download.
Status Updater::install(uint64_t rid) {
  auto p = find(rid);
  if (!p) return Err("unknown update handle " + std::to_string(rid));
  std::shared_ptr<const std::string> data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    data = p->verified;
  }
  if (!data) return Err("the update has not been downloaded yet");
  auto target = update_target();
  if (!target.ok()) return std::move(target).take_error();
  HOLLIN_TRY(install_over(*target, *data));
  drop(rid);
  return ok();
}

// Finds the target before fetching, so a program that cannot be replaced fails without a download.
// The bytes stay local and never enter the table, so a failure here means fetching again.
Status Updater::download_and_install(uint64_t rid, const ProgressFn& progress) {
  auto p = find(rid);
  if (!p) return Err("unknown update handle " + std::to_string(rid));
  auto target = update_target();
  if (!target.ok()) return std::move(target).take_error();
  auto data = fetch_verified(p->release, progress);
  if (!data.ok()) return std::move(data).take_error();
  HOLLIN_TRY(install_over(*target, *data));
  drop(rid);
  return ok();
}

}  // namespace hollin::shell::updater
