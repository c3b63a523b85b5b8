// How a test reads a ship name: its syllables, and how many symbols the sigil draws for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hollin::test {

// "~sampel-palnet" -> {"sam", "pel", "pal", "net"}.
inline std::vector<std::string> phonemes_of(std::string_view patp) {
  std::string letters;
  for (char c : patp.substr(1))
    if (c != '-') letters += c;
  std::vector<std::string> ph;
  for (size_t i = 0; i < letters.size(); i += 3) ph.push_back(letters.substr(i, 3));
  return ph;
}

inline size_t symbol_count(size_t phonemes) {
  const size_t n = phonemes;
  return n == 1 ? 1 : n == 2 ? 2 : n <= 4 ? 4 : n <= 8 ? 8 : 16;
}

}  // namespace hollin::test
