// Jam and cue against vectors computed by an independent implementation (see vectors/generate.mjs).
#include <gtest/gtest.h>

#include <fstream>

#include "noun/serdes.h"

namespace hollin::noun {
namespace {

int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Little-endian hex bytes.
std::vector<uint8_t> parse_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(hexval(hex[i]) * 16 + hexval(hex[i + 1])));
  return out;
}

// An atom written in hex digits, most significant first.
Atom parse_atom(std::string_view digits) {
  std::vector<uint8_t> le((digits.size() + 1) / 2, 0);
  for (size_t k = 0; k < digits.size(); ++k) {
    size_t nibble = digits.size() - 1 - k;  // position from the least significant end
    le[nibble / 2] |= uint8_t(hexval(digits[k]) << (4 * (nibble % 2)));
  }
  return Atom::from_bytes(le);
}

// "[h t]" and hex atoms, without recursion.
Noun parse_noun(const std::string& s) {
  std::vector<std::vector<Noun>> open;  // the children read so far of each unclosed cell
  std::optional<Noun> done;
  size_t i = 0;
  auto deliver = [&](Noun n) {
    if (open.empty()) done = std::move(n);
    else open.back().push_back(std::move(n));
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '[') {
      open.emplace_back();
      ++i;
    } else if (c == ']') {
      auto kids = std::move(open.back());
      open.pop_back();
      EXPECT_EQ(kids.size(), 2u);
      deliver(Noun::cell(std::move(kids[0]), std::move(kids[1])));
      ++i;
    } else if (c == ' ') {
      ++i;
    } else {
      size_t j = i;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      deliver(Noun(parse_atom(std::string_view(s).substr(i, j - i))));
      i = j;
    }
  }
  EXPECT_TRUE(done.has_value());
  return done ? *done : Noun();
}

TEST(JamVectors, AgreeWithIndependentImplementation) {
  std::ifstream in(std::string(HOLLIN_TEST_DATA_DIR) + "/noun/vectors/jam.vectors");
  ASSERT_TRUE(in) << "vectors file missing";
  std::string line, label;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      label = line;
      continue;
    }
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::vector<uint8_t> expected = parse_bytes(line.substr(0, tab));
    Noun n = parse_noun(line.substr(tab + 1));
    Atom j = serdes::jam(n);
    EXPECT_EQ(std::vector<uint8_t>(j.bytes().begin(), j.bytes().end()), expected) << label;
    auto back = serdes::cue(Atom::from_bytes(expected));
    ASSERT_TRUE(back.ok()) << label;
    EXPECT_TRUE(back.value() == n) << label;
    ++count;
  }
  EXPECT_GE(count, 400);
}

}  // namespace
}  // namespace hollin::noun
