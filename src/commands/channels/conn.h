// The runtime's conn.c socket: one jammed request noun in, one jammed reply noun out per connection.
//
//   request frame: 0x00, N (u32 little-endian), N bytes of the jammed request
//   reply frame:   1 byte (not examined), M (u32 little-endian), M bytes of the jammed reply
//
// Every native request is a khan-eval request, [0 %fyrd %base %khan-eval %noun %ted-eval T 0], that
// asks the ship to run the Hoon thread text T. Each socket wait has a time limit, a reply that
// announces more than kConnMaxReplyBytes is refused before anything is allocated for it, and the
// nouns of all replies alive at once, whichever ship or command they are for, come from one budget
// of kConnMaxReplyNodes. The bodies of the replies being read and decoded at once share room for
// kConnReplyBytesAtOnce: a body waits for its room within its time limit.
// All functions are thread-safe; nouns belong to the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "noun/noun.h"
#include "noun/serdes.h"
#include "platform/result.h"

namespace hollin::commands {

inline constexpr std::chrono::milliseconds kConnTimeout{10'000};
// The replies the program asks for (codes, versions) take a few hundred bytes and nouns; these
// bounds keep a broken or hostile socket to about 150 MB of decoded nouns.
inline constexpr uint32_t kConnMaxReplyBytes = 4u << 20;
inline constexpr uint64_t kConnMaxReplyNodes = 2'000'000;
// With the node budget, this keeps any number of calls side by side to about what one reply at
// both caps needs.
inline constexpr uint64_t kConnReplyBytesAtOnce = 4 * uint64_t(kConnMaxReplyBytes);

// The program's one budget for the nouns of conn.c replies.
noun::serdes::NodeBudget& conn_reply_budget();

// The program's room for reply bodies being read and decoded.
class ConnReplyRoom {
 public:
  // Waits until `bytes` more fit, at most until `deadline`; false when it passed first.
  bool take(uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  void give(uint64_t bytes);
  uint64_t in_use();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
};
ConnReplyRoom& conn_reply_room();

// A cued reply. Its nouns stay counted in conn_reply_budget() until the reply is dropped, so keep
// no copy of the noun beyond it.
struct ConnReply {
  noun::serdes::NodeHold hold;  // declared first: the noun goes before its count does
  noun::Noun noun;
};

// "{pier}/.urb/conn.sock", the pier path exactly as given.
std::string conn_socket_path(std::string_view pier_path);

// [0 %fyrd %base %khan-eval %noun %ted-eval T 0], built from the right.
noun::Noun khan_eval_request(std::string_view thread_text);

// The request frame of a noun: 0x00, the jammed length (u32 LE), the jammed bytes.
std::vector<uint8_t> conn_request_frame(const noun::Noun& request);

// Connects to the socket, writes the framed request, reads one framed reply and cues it. Errors:
//   "Failed to connect to conn.sock: {}", "Failed to write to socket: {}",
//   "Failed to read response header: {}", "Failed to read response body: {}",
//   "Failed to cue response: {}" (also when the budget has no room left for the reply).
// Blocking, on the caller's thread; each step waits at most `timeout`.
Result<ConnReply> send_conn_request(const std::string& socket_path, noun::Noun request,
                                     std::chrono::milliseconds timeout = kConnTimeout);

}  // namespace hollin::commands
