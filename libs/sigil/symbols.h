// The sigil's symbol table: for each of the 512 syllables of the @p alphabet, the SVG elements that
// draw its symbol in one 128 x 128 cell. The table is generated at build time from
// sigil-symbols.jsonl and lives in read-only static storage; lookups hand out views, never copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hollin::sigil {

// What an attribute's value is: its stored text, or one of the renderer's two colour texts.
enum class ValueSlot : uint8_t { Text, Foreground, Background };

struct SymbolAttribute {
  std::string_view name;
  ValueSlot slot;
  std::string_view text;  // the stored text; empty for the two colour slots
};

struct SymbolElement {
  std::string_view tag;  // "path", "circle", "line" or "rect"
  std::span<const SymbolAttribute> attributes;
};

struct SymbolEntry {
  std::string_view phoneme;
  // The base shape first, then the details.
  std::span<const SymbolElement> elements;
};

// The elements of the syllable equal to `phoneme` (all three bytes, case-sensitive); none for any
// other text. Thread-safe: the table never changes.
std::optional<std::span<const SymbolElement>> generated_symbol_elements(std::string_view phoneme);

// All 512 entries in alphabetical order.
std::span<const SymbolEntry> symbol_entries();

}  // namespace hollin::sigil
