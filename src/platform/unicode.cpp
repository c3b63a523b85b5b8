/*
 * Checks, repairs, decodes, trims and lower-cases UTF-8 held in plain byte strings, leaving white
 * space and case rules to ICU. One strict sequence check decides what is valid for both the
 * validity test and the repair. The decoder behind the trimming functions does no such check, so
 * bytes from outside have to pass one of those two first.
 */
#include "platform/unicode.h"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace hollin::unicode {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the number of bytes that form
// the maximal invalid subpart to replace.
size_t valid_seq(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and 0x80 to 0xBF only continue a
  // sequence, so they all end in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte ever has a narrower range: after E0 and F0 it shuts out overlong forms,
    // after ED the surrogates, after F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The k bytes before the offending one are replaced together, and the offending byte is
    // examined again as a possible start. E2 82 41 gives bad = 2, so the repair yields one U+FFFD
    // and then "A".
    if (x < l || x > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

size_t skip_ascii(std::string_view s, size_t i) {
  // Eight bytes at a time: a runtime's output is nearly all ASCII.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    // memcpy reads from an unaligned address without trouble. The mask only asks whether some top
    // bit is set, so byte order does not matter; the byte loop below finds the exact place.
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = skip_ascii(s, 0);
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = valid_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  size_t i = skip_ascii(s, 0);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // Valid runs are copied whole: [from, i) is valid and not copied yet.
  size_t from = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = skip_ascii(s, i);
      continue;
    }
    size_t bad = 0;
    size_t n = valid_seq(s, i, bad);
    if (n) {
      i += n;
      continue;
    }
    out.append(s.substr(from, i - from));
    out.append("\xEF\xBF\xBD");
    // bad is at least 1 whenever the length is 0, so the loop moves on with every pass.
    i += bad;
    from = i;
  }
  out.append(s.substr(from));
  return out;
}

char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte alone decides how many bytes are read, so i must stand at the start of a
  // complete sequence. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
  if (c < 0x80) { ++i; return c; }
  if (c < 0xE0) { char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); i += 2; return r; }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return r;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Decoding advances a copy, so the first character that is not white space stays in the
    // result.
    size_t j = i;
    if (!is_white_space(next_scalar(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Decoding only runs forwards, so the last character's start is found by stepping back over
    // its continuation bytes (10xxxxxx).
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    if (!is_white_space(next_scalar(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace hollin::unicode
