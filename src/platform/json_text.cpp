#include "platform/json_text.h"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/unicode.h"

namespace hollin {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = kOnes * 0x80;

// Whether one of the word's bytes is zero.
constexpr uint64_t has_zero(uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// Whether one of the eight bytes at `p` is more than a byte to copy: a control character, '"',
// '\\', or part of a character beyond ASCII. A line is looked at eight bytes at a time, as most of
// every line is plain ASCII.
bool needs_a_look(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | (w & kHigh);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  const char* p = text.data();
  const size_t n = text.size();
  out.reserve(start + n + 2);
  out.push_back('"');
  bool valid = false;  // the text is known to be valid UTF-8
  // [from, i) is copied as it is, once something else comes.
  size_t from = 0, i = 0;
  for (;;) {
    while (i + 8 <= n && !needs_a_look(p + i)) i += 8;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      // Invalid UTF-8 is rare: the library's own writer replaces it. All before is ASCII.
      if (!valid && !unicode::is_valid_utf8(text.substr(i))) {
        out.resize(start);
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      valid = true;
      ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(p + from, i - from);
    from = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(p + from, n - from);
  out.push_back('"');
}

}  // namespace hollin
