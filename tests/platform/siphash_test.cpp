/*
 * Checks siphash13 over whole messages, the incremental SipHasher13 and hash_text against fixed
 * values and against each other. Text is hashed with a closing 0xff byte and an integer as eight
 * bytes, lowest first, so a changed encoding fails here even if the hash itself is right.
 */
#include "platform/siphash.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace hollin {
namespace {

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(SipHash, PierPathHashOfLogFileName) {
  EXPECT_EQ(hex16(hash_text("/home/user/ships/sampel-palnet")), "0cc2e7fde18e71e1");
  // The end marker is part of the message.
  EXPECT_EQ(hash_text("/home/user/ships/sampel-palnet"), siphash13(std::string("/home/user/ships/sampel-palnet") + '\xff'));
  EXPECT_NE(hash_text("/s/zod"), hash_text("/s/zod/"));
}

TEST(SipHash, BusyRetryMessage) {
  SipHasher13 h;
  h.write_str("/home/user/piers/zod");
  h.write_str("pack");
  h.write_i64(1'700'000'000);
  EXPECT_EQ(h.finish() % 31, 28u);

  std::string msg = std::string("/home/user/piers/zod") + '\xff' + "pack" + '\xff';
  int64_t t = 1'700'000'000;
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<char>(static_cast<uint64_t>(t) >> (8 * i)));
  // This second finish() must still see the full message, so the call above may not alter the
  // hasher's state.
  EXPECT_EQ(h.finish(), siphash13(msg));
}

TEST(SipHash, PiecewiseEqualsWhole) {
  std::string msg;
  for (int i = 0; i < 70; ++i) msg.push_back(static_cast<char>(i * 37));
  for (size_t len = 0; len <= msg.size(); ++len) {
    std::string_view m(msg.data(), len);
    uint64_t whole = siphash13(m);
    // 3 shares no factor with 8, so messages of 21 bytes or more are cut at each offset within an
    // 8-byte word.
    for (size_t cut = 0; cut <= len; cut += 3) {
      SipHasher13 h;
      h.write(m.data(), cut);
      h.write(m.data() + cut, len - cut);
      ASSERT_EQ(h.finish(), whole) << "len " << len << " cut " << cut;
    }
  }
  // Negative numbers are written as two's complement.
  SipHasher13 a, b;
  a.write_i64(-1);
  const std::string ff(8, '\xff');
  b.write(ff.data(), 8);
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
}  // namespace hollin
