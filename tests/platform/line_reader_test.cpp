#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/line_reader.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace hollin {
namespace {

constexpr size_t kCap = LineReader::kMaxLineBytes;

// Every line of `bytes`, written to a pipe by a thread of its own (more than a pipe holds).
std::vector<std::string> lines_of(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([fd = p[1], &bytes] {
    (void)write_all(fd, bytes);
    ::close(fd);
  });
  LineReader reader{Fd(p[0])};
  std::vector<std::string> out;
  while (auto line = reader.next()) out.push_back(*line);
  writer.join();
  return out;
}

std::vector<size_t> sizes(const std::vector<std::string>& lines) {
  std::vector<size_t> out;
  for (const auto& l : lines) out.push_back(l.size());
  return out;
}

TEST(LineReader, AnEndlessLineComesInPartsOfAtMostTheCap) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"no line break at all", std::string(3 * kCap + 100, 'x'), {kCap, kCap, kCap, 100}},
      {"a long line, then short ones", std::string(kCap + 10, 'y') + "\nab\r\ncd", {kCap, 10, 2, 2}},
      {"exactly the cap, with its line end", std::string(kCap, 'z') + "\r\nnext\n", {kCap, 4}},
      // The cap falls inside a two-byte character: that part ends one byte early.
      {"characters are never cut", "a" + [&] {
         std::string s;
         for (size_t i = 0; i < kCap; ++i) s += e_acute;
         return s;
       }(), {kCap - 1, kCap, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = lines_of(c.bytes);
    EXPECT_EQ(sizes(lines), c.sizes);
    std::string joined;
    for (const auto& l : lines) {
      EXPECT_TRUE(unicode::is_valid_utf8(l));
      EXPECT_EQ(l.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
      joined += l;
    }
    std::string want = c.bytes;
    for (const char* end : {"\r\n", "\n"})
      for (size_t at; (at = want.find(end)) != std::string::npos;) want.erase(at, std::strlen(end));
    EXPECT_EQ(joined, want) << "nothing lost";
  }
}

}  // namespace
}  // namespace hollin
