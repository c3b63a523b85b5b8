/*
 * Finds a syllable by binary search over packed keys and hands out views of the static entry at
 * the same index. Nothing is copied or allocated.
 */
#include "sigil/symbols.h"

#include "sigil/symbol_data.h"

namespace hollin::sigil {
namespace detail {

int find_symbol(std::string_view phoneme) {
  if (phoneme.size() != 3) return -1;
  static_assert((kSymbolCount & (kSymbolCount - 1)) == 0, "the search halves a power of two");
  const uint32_t key = pack_key(phoneme);
  // Branch-free lower bound: random names would otherwise mispredict at every step.
  size_t at = 0;
  // The steps 256, 128, ... 1 add up to 511, so a key above every stored one stops at the last
  // entry and fails the equality test below.
  for (size_t step = kSymbolCount / 2; step > 0; step >>= 1) at += kKeys[at + step - 1] < key ? step : 0;
  if (at == kSymbolCount || kKeys[at] != key) return -1;
  return int(at);
}

}  // namespace detail

std::optional<std::span<const SymbolElement>> generated_symbol_elements(std::string_view phoneme) {
  int i = detail::find_symbol(phoneme);
  if (i < 0) return std::nullopt;
  return detail::kEntries[i].elements;
}

std::span<const SymbolEntry> symbol_entries() { return {detail::kEntries, detail::kSymbolCount}; }

}  // namespace hollin::sigil
