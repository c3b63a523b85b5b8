#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hollin {
namespace {

std::string library(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ours(const std::string& text) {
  std::string out = "x";
  append_json_string(out, text);
  return out.substr(1);
}

// Written as the JSON library writes it, byte for byte, for every kind of text a line can be.
TEST(JsonText, WritesStringsAsTheLibraryDoes) {
  std::vector<std::string> texts = {
      "",
      "flood 123 the quick brown fox",
      "say \"hi\" \\ back\\",
      "tab\there, cr\rlf\nff\fbs\b, nul " + std::string(1, '\0') + " esc \x1b[31m del \x7f",
      "~zod ✓ …  ação 日本 😀",
      "bad \xff byte, cut \xe2\x82, lone \x80 and \xed\xa0\x80 surrogate",
      std::string(70000, 'x') + "\"",
  };
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "a");
  for (const auto& t : texts) EXPECT_EQ(ours(t), library(t)) << nlohmann::json(t).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace hollin
