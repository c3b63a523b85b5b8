#include "sigil/symbols.h"

#include <algorithm>

#include "sigil/symbol_data.h"

namespace hollin::sigil {
namespace detail {

int find_symbol(std::string_view phoneme) {
  if (phoneme.size() != 3) return -1;
  const uint32_t key = pack_key(phoneme);
  const uint32_t* end = kKeys + kSymbolCount;
  const uint32_t* it = std::lower_bound(kKeys, end, key);
  if (it == end || *it != key) return -1;
  return int(it - kKeys);
}

}  // namespace detail

std::optional<std::span<const SymbolElement>> generated_symbol_elements(std::string_view phoneme) {
  int i = detail::find_symbol(phoneme);
  if (i < 0) return std::nullopt;
  return detail::kEntries[i].elements;
}

std::span<const SymbolEntry> symbol_entries() { return {detail::kEntries, detail::kSymbolCount}; }

}  // namespace hollin::sigil
