#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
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

// With a gap, the lines a child writes one by one while the reader waits out the gap come in one
// read, and a pipe that holds more than a read takes is read without a pause. A reader's first
// read never waits, however long the gap and however recently the machine started (the steady
// clock counts from its boot): a gap of a century would otherwise hold either up for good.
TEST(LineReader, AGapTakesWhatCameMeanwhileInOneReadAndNeverHoldsUpAFullPipe) {
  using namespace std::chrono_literals;
  constexpr auto century = std::chrono::hours(24 * 365 * 100);
  {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd write_end(p[1]);
    std::string full;
    for (int i = 0; full.size() < 3 * 8192; ++i) full += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(write_all(write_end.get(), full).ok());  // the pipe holds it all
    LineReader reader(Fd(p[0]), century);
    std::string got;
    while (got.size() < full.size()) got += reader.next().value_or("?") + "\n";
    EXPECT_EQ(got, full);
  }
  {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd write_end(p[1]);
    LineReader reader(Fd(p[0]), century);
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      (void)write_all(write_end.get(), "first\n");
    });
    EXPECT_EQ(reader.next(), "first") << "the first read waits for the child alone";
    writer.join();
  }
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd write_end(p[1]);
  LineReader reader(Fd(p[0]), 2s);
  ASSERT_TRUE(write_all(write_end.get(), "a\n").ok());
  EXPECT_EQ(reader.next(), "a");
  std::thread writer([&] {
    for (const char* line : {"b\n", "c\n", "d\n"}) {
      (void)write_all(write_end.get(), line);
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_EQ(reader.next(), "b");
  EXPECT_TRUE(reader.line_ready()) << "c and d came in the same read as b";
  EXPECT_EQ(reader.next(), "c");
  EXPECT_EQ(reader.next(), "d");
  writer.join();
}

// The hook runs only before a read that would wait: not while the pipe holds bytes, nor at its
// end.
TEST(LineReader, TheHookRunsOnlyBeforeAReadThatWouldWait) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd write_end(p[1]);
  int runs = 0;
  // The hook writes the next line itself, so the read it comes before never waits.
  std::function<void()> hook = [&] {
    ++runs;
    ASSERT_TRUE(write_all(write_end.get(), "c\n").ok());
  };
  ASSERT_TRUE(write_all(write_end.get(), "a\nb\n").ok());
  LineReader reader{Fd(p[0])};
  EXPECT_EQ(reader.next(hook), "a");
  EXPECT_EQ(reader.next(hook), "b");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(reader.next(hook), "c");
  EXPECT_EQ(runs, 1);
  write_end.reset();
  EXPECT_EQ(reader.next(hook), std::nullopt);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace hollin
