// The runtime's conn.c socket: one jammed request noun in, one jammed reply noun out per connection.
//
//   request frame: 0x00, N (u32 little-endian), N bytes of the jammed request
//   reply frame:   1 byte (not examined), M (u32 little-endian), M bytes of the jammed reply
//
// Every native request is a khan-eval request, [0 %fyrd %base %khan-eval %noun %ted-eval T 0], that
// asks the ship to run the Hoon thread text T. Each socket wait has a time limit, a reply that
// announces more than kConnMaxReplyBytes is refused before anything is allocated for it, and cue
// builds at most kConnMaxReplyNodes nouns of it.
// All functions are thread-safe; nouns belong to the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "noun/noun.h"
#include "platform/result.h"

namespace hollin::commands {

inline constexpr std::chrono::milliseconds kConnTimeout{10'000};
// The replies the program asks for (codes, versions) take a few hundred bytes and nouns; these
// bounds keep a broken or hostile socket to about 150 MB of decoded nouns.
inline constexpr uint32_t kConnMaxReplyBytes = 4u << 20;
inline constexpr uint64_t kConnMaxReplyNodes = 2'000'000;

// "{pier}/.urb/conn.sock", the pier path exactly as given.
std::string conn_socket_path(std::string_view pier_path);

// [0 %fyrd %base %khan-eval %noun %ted-eval T 0], built from the right.
noun::Noun khan_eval_request(std::string_view thread_text);

// The request frame of a noun: 0x00, the jammed length (u32 LE), the jammed bytes.
std::vector<uint8_t> conn_request_frame(const noun::Noun& request);

// Connects to the socket, writes the framed request, reads one framed reply and cues it. Errors:
//   "Failed to connect to conn.sock: {}", "Failed to write to socket: {}",
//   "Failed to read response header: {}", "Failed to read response body: {}",
//   "Failed to cue response: {}".
// Blocking, on the caller's thread; each step waits at most `timeout`.
Result<noun::Noun> send_conn_request(const std::string& socket_path, noun::Noun request,
                                     std::chrono::milliseconds timeout = kConnTimeout);

}  // namespace hollin::commands
