// Jam commands: small nouns jammed without a ship, answered as Base64 of the jammed bytes with
// their 4-byte little-endian length in front (the bytes that follow 0x00 in a conn.c request frame).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hollin::commands {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encode_base64(std::span<const uint8_t> bytes);

// `data` is read little-endian as an atom (trailing zero bytes dropped).
std::string jam_atom(const std::vector<uint8_t>& data);
// The cell [head tail] of two such atoms.
std::string jam_cell(const std::vector<uint8_t>& head_data, const std::vector<uint8_t>& tail_data);

}  // namespace hollin::commands
