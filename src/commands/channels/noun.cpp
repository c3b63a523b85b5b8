/*
 * Builds an atom or a cell from raw bytes and passes it to length_and_jam, which serializes it,
 * puts the length in front and hands the buffer to encode_base64.
 */
#include "commands/channels/noun.h"

#include "noun/serdes.h"

namespace hollin::commands {

using noun::Atom;
using noun::Noun;

std::string encode_base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs under three bytes.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // The missing bytes count as zero bits: 0x4D gives v = 0x4D0000, sextets 19 and 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// The length counts jammed bytes, not input bytes. Atom 0 jams to the single byte 0x02, so the
// buffer is 01 00 00 00 02 and the text "AQAAAAI=".
std::string length_and_jam(const Noun& n) {
  Atom j = noun::serdes::jam(n);
  auto bytes = j.bytes();
  uint32_t len = static_cast<uint32_t>(bytes.size());
  std::vector<uint8_t> buf;
  buf.reserve(4 + bytes.size());
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<uint8_t>(len >> (8 * i)));
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  return encode_base64(buf);
}

}  // namespace

std::string jam_atom(const std::vector<uint8_t>& data) { return length_and_jam(Noun(Atom::from_bytes(data))); }

std::string jam_cell(const std::vector<uint8_t>& head_data, const std::vector<uint8_t>& tail_data) {
  return length_and_jam(Noun::cell(Noun(Atom::from_bytes(head_data)), Noun(Atom::from_bytes(tail_data))));
}

}  // namespace hollin::commands
