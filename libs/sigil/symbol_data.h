// Layout of the generated table, shared by the generator's output and the renderer. Besides the
// element records, every entry carries its SVG text cut into chunks at the colour slots, once for
// the base shape alone and once for all elements, so a render copies text instead of rebuilding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sigil/symbols.h"

namespace hollin::sigil::detail {

inline constexpr size_t kSymbolCount = 512;

// A run of literal text, then the colour written after it (Text: nothing follows).
struct Chunk {
  std::string_view text;
  ValueSlot then;
};

// One way of drawing an entry: chunks [first, first + count), with the lengths they add up to.
struct SymbolForm {
  uint16_t first;
  uint16_t count;
  uint32_t literal_bytes;
  uint8_t foreground_slots;
  uint8_t background_slots;
};

struct SymbolForms {
  SymbolForm base;  // the first element only
  SymbolForm full;  // every element
};

// The three bytes of a phoneme packed big-endian, so that numeric order is alphabetical order.
constexpr uint32_t pack_key(std::string_view p) {
  return (uint32_t(uint8_t(p[0])) << 16) | (uint32_t(uint8_t(p[1])) << 8) | uint32_t(uint8_t(p[2]));
}

extern const SymbolEntry kEntries[kSymbolCount];
extern const uint32_t kKeys[kSymbolCount];  // ascending, parallel to kEntries
extern const SymbolForms kForms[kSymbolCount];
extern const Chunk kChunks[];

// Index of the entry for `phoneme`, or -1.
int find_symbol(std::string_view phoneme);

}  // namespace hollin::sigil::detail
