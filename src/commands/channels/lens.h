// The lens fetchers: jobs posted to a running ship's loopback HTTP interface, for its web login
// code ("+code") and its name ("our"). Each runs on a detached thread of its own and reports only
// through ship-log events ("[lens] ..."); the code itself goes only into the record and the
// ship-code event, never into a line.
//
// Requests never use a proxy (whatever the environment says), never follow redirects and always
// connect to 127.0.0.1, though the address they name is "http://localhost:{port}".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"

namespace hollin::commands {

inline constexpr std::string_view kLensCodeJob = R"({"source":{"dojo":"+code"},"sink":{"stdout":null}})";
inline constexpr std::string_view kLensCancelJob = R"({"source":{"cancel":null},"sink":{"stdout":null}})";
inline constexpr std::string_view kLensNameJob = R"({"source":{"dojo":"our"},"sink":{"stdout":null}})";

inline constexpr int kLensCodeAttempts = 40;
inline constexpr int kLensNameAttempts = 20;
inline constexpr int64_t kLensAttemptPauseMs = 3000;

// The bound on one lens request (5 s unless a test changed it).
std::chrono::milliseconds lens_request_timeout();
void set_lens_request_timeout(std::chrono::milliseconds limit);

// Reply readers.
// Trimmed, outer double quotes stripped, every backslash-n pair dropped, trimmed again.
std::string lens_code_candidate(std::string_view reply);
// "<html", "Internal Server Error" or "/app/lens/hoon" anywhere in the reply.
bool lens_has_html_marker(std::string_view reply);
// Every run of four or more words of two @p syllables (the shape of a login code, such as
// "lidlut-tabwed-pillex-ridrup"), in any case and with any separator (up to eight characters that
// are neither letters, digits nor "~", or none), with its letters turned into "*".
std::string mask_login_codes(std::string_view text);
// Login codes masked, line feeds and carriage returns as blanks, cut to 160 characters.
std::string lens_reply_preview(std::string_view reply);
// Why a reply to the code job is refused, or none when it is accepted.
std::optional<std::string> lens_code_rejection(int status, std::string_view reply);

// The thread bodies, run on the caller's thread (the spawn functions run them on a thread of their
// own). They end after the stored value is found, after the last attempt, or on success.
void run_access_code_fetch(const AppHandle& app, const std::string& pier_path, uint16_t port);
void run_azimuth_name_fetch(const AppHandle& app, const std::string& pier_path, uint16_t port);

}  // namespace hollin::commands
