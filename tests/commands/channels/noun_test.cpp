/*
 * Pins the exact base64 text made from jammed atoms and cells, and the base64 encoder by itself.
 */
#include "commands/channels/noun.h"

#include <gtest/gtest.h>

namespace hollin::commands {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(JamCommands, AtomsAndCells) {
  struct Case {
    Bytes data;
    const char* expected;
  } atoms[] = {
      {{}, "AQAAAAI="}, {{0, 0}, "AQAAAAI="}, {{1, 0, 0}, "AQAAAAw="}, {{104, 105}, "AwAAAODR0g=="},
  };
  // Bytes run from the low end up, so zeros at the end add nothing: two zero bytes give the same
  // text as no bytes.
  for (const auto& c : atoms) EXPECT_EQ(jam_atom(c.data), c.expected);
  EXPECT_EQ(jam_cell({}, {}), "AQAAACk=");
  EXPECT_EQ(jam_cell({1}, {1}), "AgAAADED");
  // Trailing zero bytes are dropped from both halves.
  EXPECT_EQ(jam_cell({1, 0}, {0, 0, 0}), jam_cell({1}, {}));
}

// Covers no padding, one and two padding signs, and bytes above 127.
TEST(JamCommands, Base64) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size())),
              c.out);
}

}  // namespace
}  // namespace hollin::commands
